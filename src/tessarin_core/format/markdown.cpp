#include "tessarin_core/format/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "tessarin_core/format/html_escape.hpp"

namespace tessarin_core::format {
namespace {

// Raw HTML is written out literally, so its escaped form is put in its place.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;

cmark_syntax_extension* strikethrough() {
  // The library registers its extensions in a global table without a lock.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  return cmark_find_syntax_extension("strikethrough");
}

}  // namespace

// A text parsed as CommonMark with the strike-through extension; the parser stays for the
// extensions the renderer asks of it.
struct MarkdownBody::Parse {
  Parse(std::string_view text, int options)
      : parser(cmark_parser_new(options), &cmark_parser_free), document(nullptr, &cmark_node_free) {
    cmark_parser_attach_syntax_extension(parser.get(), strikethrough());
    cmark_parser_feed(parser.get(), text.data(), text.size());
    document.reset(cmark_parser_finish(parser.get()));
  }
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser;
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document;
};

namespace {

using Parsed = MarkdownBody::Parse;

// Turns raw HTML (blocks and inline) into text, so that it is shown rather than interpreted.
void escape_raw_html(cmark_node* document) {
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(document),
                                                               &cmark_iter_free);
  for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto type = cmark_node_get_type(node);
    if (event != CMARK_EVENT_ENTER ||
        (type != CMARK_NODE_HTML_BLOCK && type != CMARK_NODE_HTML_INLINE)) {
      continue;
    }
    const char* literal = cmark_node_get_literal(node);
    std::string escaped;
    append_escaped_html(escaped, literal ? literal : "", false);
    cmark_node_set_literal(node, escaped.c_str());
  }
}

// The HTML of a parsed text, raw HTML written as text. Source positions are kept by every parse
// and written only when asked, so a parse made for them renders as any other.
std::string parsed_html(const Parsed& parsed, std::size_t text_size, bool hard_breaks) {
  const int options = kOptions | (hard_breaks ? CMARK_OPT_HARDBREAKS : 0);
  escape_raw_html(parsed.document.get());
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_render_html(parsed.document.get(), options,
                        cmark_parser_get_syntax_extensions(parsed.parser.get())),
      &std::free);
  std::string out;
  out.reserve(2 * text_size);
  out += html.get();
  return out;
}

}  // namespace

std::string markdown_html(std::string_view text, bool hard_breaks) {
  const Parsed parsed(text, kOptions | (hard_breaks ? CMARK_OPT_HARDBREAKS : 0));
  return parsed_html(parsed, text.size(), hard_breaks);
}

std::string render_markdown(std::string_view text) {
  return markdown_html(text, false);
}

std::string message_markdown_html(std::string_view text) {
  return markdown_html(text, true);
}

}  // namespace tessarin_core::format

namespace tessarin_core::format {
namespace {

// A stretch of a paragraph's inline content and where it stands in the body.
struct Stretch {
  std::size_t content = 0;
  std::size_t source = 0;
};

bool is_marker_space(char c) {
  return c == ' ' || c == '\t' || c == '>';
}

// The inline syntax of a paragraph or heading on lines [first, last] (0-based) whose first line
// begins at `first_start`. The parser's columns are unreliable inside inlines, so the lines are
// read here: continuation lines lose their container markers (">", spaces and tabs, which no
// continuation line's content can begin with), and the stretch table maps back to the body.
void paragraph_ranges(std::string_view body, const std::vector<std::size_t>& lines,
                      std::size_t first, std::size_t last, std::size_t first_start,
                      std::vector<ByteRange>& out) {
  std::string content;
  std::vector<Stretch> stretches;
  for (std::size_t line = first; line <= last && line < lines.size(); ++line) {
    std::size_t start = line == first ? first_start : lines[line];
    const std::size_t end = line + 1 < lines.size() ? lines[line + 1] : body.size();
    if (line != first) {
      while (start < end && is_marker_space(body[start])) ++start;
    }
    stretches.push_back({content.size(), start});
    content.append(body.substr(start, end - start));
  }
  const auto to_source = [&](std::size_t offset) {
    const auto next = std::ranges::upper_bound(stretches, offset, {}, &Stretch::content);
    const Stretch& stretch = *std::prev(next);
    return stretch.source + (offset - stretch.content);
  };
  for (const auto& range : inline_syntax_ranges(content)) {
    if (range.end <= range.start) continue;
    out.push_back({to_source(range.start), to_source(range.end - 1) + 1});
  }
}

// Whether the body may hold a code block, a link, an image, a code span or raw HTML. Each of
// them needs one of "`~<[" or a tab, or, for an indented code block, four spaces in a row; a body
// without any of them (most messages) needs no parse to know it has none.
bool may_hold_unspliceable(std::string_view body) {
  for (const char c : std::string_view("`~<[\t")) {
    if (std::memchr(body.data(), c, body.size()) != nullptr) return true;
  }
  // Four spaces in a row cover an offset divisible by four.
  for (std::size_t i = 0; i < body.size(); i += 4) {
    if (body[i] != ' ') continue;
    std::size_t start = i;
    while (start > 0 && i - start < 3 && body[start - 1] == ' ') --start;
    std::size_t end = i + 1;
    while (end < body.size() && end - start < 4 && body[end] == ' ') ++end;
    if (end - start >= 4) return true;
  }
  return false;
}

}  // namespace

MarkdownBody::~MarkdownBody() = default;

std::string MarkdownBody::message_html() {
  if (!parse_) return message_markdown_html(body_);
  const auto parse = std::move(parse_);
  return parsed_html(*parse, body_.size(), true);
}

std::vector<ByteRange> unspliceable_ranges(std::string_view body) {
  return MarkdownBody(body).unspliceable();
}

MarkdownBody::MarkdownBody(std::string_view body) : body_(body) {
  if (!may_hold_unspliceable(body)) return;
  std::vector<std::size_t> lines{0};
  for (auto feed = body.find('\n'); feed != std::string_view::npos;
       feed = body.find('\n', feed + 1)) {
    lines.push_back(feed + 1);
  }
  if (lines.back() == body.size() && lines.size() > 1) lines.pop_back();
  const auto line_start = [&](int line) {
    return lines[std::clamp<std::size_t>(line > 0 ? line - 1 : 0, 0, lines.size() - 1)];
  };
  const auto line_end = [&](int line) {
    const auto index = static_cast<std::size_t>(std::max(line, 1));
    return index < lines.size() ? lines[index] : body.size();
  };

  parse_ = std::make_unique<Parse>(body, kOptions | CMARK_OPT_SOURCEPOS);
  const Parsed& parsed = *parse_;
  std::vector<ByteRange> ranges;
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(
      cmark_iter_new(parsed.document.get()), &cmark_iter_free);
  for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    const int first = cmark_node_get_start_line(node);
    const int last = cmark_node_get_end_line(node);
    if (first <= 0 || last < first) continue;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK:
        // Block positions are exact to the line; the block takes its lines whole.
        ranges.push_back({line_start(first), line_end(last)});
        break;
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING: {
        const std::size_t start = line_start(first);
        const std::size_t column =
            static_cast<std::size_t>(std::max(cmark_node_get_start_column(node), 1) - 1);
        paragraph_ranges(body, lines, static_cast<std::size_t>(first - 1),
                         static_cast<std::size_t>(last - 1),
                         std::min(start + column, line_end(first)), ranges);
        break;
      }
      default:
        break;
    }
  }
  std::ranges::sort(ranges, {}, &ByteRange::start);
  for (const auto& range : ranges) {
    if (!unspliceable_.empty() && range.start < unspliceable_.back().end) {
      unspliceable_.back().end = std::max(unspliceable_.back().end, range.end);
    } else {
      unspliceable_.push_back(range);
    }
  }
}

}  // namespace tessarin_core::format
