#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/format/ascii.hpp"
#include "tessarin_core/format/markdown.hpp"
#include "tessarin_core/format/utf8_text.hpp"
#include "tessarin_core/regex/regex.hpp"

namespace tessarin_core::format {

using tessarin_core::regex::Regex;
using tessarin_core::regex::regex_literal;
namespace {

constexpr char32_t kFirstPlaceholder = 0xF0000;
constexpr char32_t kLastPlaceholder = 0xFFFFD;

bool is_placeholder(char32_t c) {
  return c >= kFirstPlaceholder && c <= kLastPlaceholder;
}

// The body as the renderer works on it: valid UTF-8, and no character that could be taken for
// a placeholder (those become U+FFFD, so nothing in a body can pull in a splice).
std::string clean_body(std::string_view raw) {
  std::string body = to_valid_utf8_text(raw);
  if (body.find('\xF3') == std::string::npos) return body;
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const auto c = base::decode_scalar(std::string_view(body).substr(i));
    if (is_placeholder(c.value)) {
      out += "\uFFFD";
    } else {
      out.append(body, i, c.length);
    }
    i += c.length;
  }
  return out;
}

// The lines of a text, each with its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    f(text.substr(start, end - start));
    start = end;
  }
}

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// Leading white space only: trailing white space of a fence line is part of its info string.
std::string_view without_leading_white_space(std::string_view line) {
  while (!line.empty()) {
    const auto c = base::decode_scalar(line);
    if (!base::is_white_space(c.value)) break;
    line.remove_prefix(c.length);
  }
  return line;
}

std::uint8_t quote_depth(std::string_view line) {
  std::size_t i = 0;
  unsigned depth = 0;
  while (true) {
    while (i < line.size() && is_space_or_tab(line[i])) ++i;
    if (i >= line.size() || line[i] != '>') break;
    ++i;
    if (depth < 255) ++depth;
  }
  return static_cast<std::uint8_t>(depth);
}

// A splice whose markup is one of the distinct snippets of its list. Only bodies up to
// kMaxMarkdownBytes are spliced, so offsets fit 32 bits.
struct PlacedSplice {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t snippet = 0;
};
static_assert(kMaxMarkdownBytes < UINT32_MAX);

// The splices of one render. A body often repeats a link or a nick, so each distinct snippet of
// markup is kept once and the splices refer to it.
class SpliceList {
 public:
  static constexpr std::uint32_t kNoSnippet = UINT32_MAX;

  // The ranges no splice may overlap, sorted by start and disjoint; kept by reference.
  explicit SpliceList(const std::vector<ByteRange>& unspliceable) : blocked_(unspliceable) {}

  bool blocked(ByteRange range) const {
    if (range.end <= range.start) return true;
    if (blocked_.empty()) return false;
    // Only the last range that begins before this one ends can reach into it.
    const auto next = std::ranges::lower_bound(blocked_, range.end, {}, &ByteRange::start);
    return next != blocked_.begin() && std::prev(next)->end > range.start;
  }

  // The number of the snippet, kept if new.
  std::uint32_t snippet(std::string html) {
    const auto [found, added] =
        snippet_numbers_.try_emplace(std::move(html), static_cast<std::uint32_t>(snippets_.size()));
    if (added) snippets_.push_back(&found->first);
    return found->second;
  }

  // Adds the splice unless it overlaps what may not be spliced or a splice already taken, or
  // the placeholders are used up.
  void add(ByteRange range, std::string html) {
    if (!may_add(range)) return;
    place(range, snippet(std::move(html)));
  }
  void add(ByteRange range, std::uint32_t snippet) {
    if (snippet == kNoSnippet || !may_add(range)) return;
    place(range, snippet);
  }

  // The splices sorted by start (no two share one), and the snippets by number.
  std::vector<PlacedSplice> take() && {
    if (others_.empty()) return std::move(in_order_);
    std::vector<PlacedSplice> sorted;
    sorted.reserve(in_order_.size() + others_.size());
    auto other = others_.begin();
    for (const auto& splice : in_order_) {
      for (; other != others_.end() && other->first < splice.start; ++other) {
        sorted.push_back(other->second);
      }
      sorted.push_back(splice);
    }
    for (; other != others_.end(); ++other) sorted.push_back(other->second);
    return sorted;
  }
  const std::vector<const std::string*>& snippets() const { return snippets_; }

 private:
  bool may_add(ByteRange range) const {
    return in_order_.size() + others_.size() < kMaxSplices && !blocked(range) && !taken(range);
  }
  // Splices are disjoint, so only the last one that begins before the range ends can reach
  // into it.
  bool taken(ByteRange range) const {
    if (others_.empty() && !in_order_.empty() && in_order_.back().start <= range.start) {
      return in_order_.back().end > range.start;
    }
    const auto next = std::ranges::lower_bound(in_order_, range.end, {}, &PlacedSplice::start);
    if (next != in_order_.begin() && std::prev(next)->end > range.start) return true;
    const auto after = others_.lower_bound(static_cast<std::uint32_t>(range.end));
    return after != others_.begin() && std::prev(after)->second.end > range.start;
  }
  // Most splices come in the order of the text and are appended to a sorted vector; only the
  // others take a tree node. The fields are stored straight into their place: a splice built
  // aside and copied in was read back as a whole before its separate stores had landed, a stall
  // on every splice.
  void place(ByteRange range, std::uint32_t snippet) {
    const auto start = static_cast<std::uint32_t>(range.start);
    const bool in_order = in_order_.empty() || in_order_.back().start < start;
    PlacedSplice& splice = in_order ? in_order_.emplace_back() : others_[start];
    splice.start = start;
    splice.end = static_cast<std::uint32_t>(range.end);
    splice.snippet = snippet;
  }

  const std::vector<ByteRange>& blocked_;
  std::vector<PlacedSplice> in_order_;
  std::map<std::uint32_t, PlacedSplice> others_;
  std::unordered_map<std::string, std::uint32_t> snippet_numbers_;
  std::vector<const std::string*> snippets_;
};

constexpr std::size_t kPlaceholderBytes = 4;

// Copies `size` bytes to `to` and returns the end of the copy. The pieces between splices are
// mostly a few bytes long, and a call to the library copy for each costs more than the copy:
// up to 16 bytes are moved as two words that may overlap.
char* put_spliced_bytes(char* to, const char* from, std::size_t size) {
  const auto two_words = [&]<class Word>(Word) {
    Word first;
    Word last;
    std::memcpy(&first, from, sizeof(Word));
    std::memcpy(&last, from + size - sizeof(Word), sizeof(Word));
    std::memcpy(to, &first, sizeof(Word));
    std::memcpy(to + size - sizeof(Word), &last, sizeof(Word));
  };
  if (size >= 8 && size <= 16) {
    two_words(std::uint64_t{});
  } else if (size >= 4 && size < 8) {
    two_words(std::uint32_t{});
  } else if (size < 4) {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, size);
  }
  return to + size;
}

// Writes the placeholder's four bytes.
char* write_placeholder(char* out, char32_t c) {
  *out++ = static_cast<char>(0xF0 | (c >> 18));
  *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  *out++ = static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// The placeholder whose encoding begins at `at` (a 0xF3 byte), if one does: with that lead byte
// and three continuation bytes the sequence is always well formed.
std::optional<char32_t> placeholder_at(std::string_view html, std::size_t at) {
  if (html.size() - at < kPlaceholderBytes) return std::nullopt;
  char32_t c = static_cast<unsigned char>(html[at]) & 0x07;
  for (std::size_t k = 1; k < kPlaceholderBytes; ++k) {
    const auto byte = static_cast<unsigned char>(html[at + k]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte & 0x3F);
  }
  if (!is_placeholder(c)) return std::nullopt;
  return c;
}

// Snippet numbers by the text they were made from. A body repeats few distinct texts, so a
// small table in front of the map answers most look-ups without hashing the text.
class SnippetsByText {
 public:
  // The number for the text; `make()` gives it the first time.
  template <class Make>
  std::uint32_t get(std::string_view text, const Make& make) {
    Recent& recent = recent_[recent_slot(text)];
    if (recent.known && same_bytes(recent.text, text)) return recent.snippet;
    auto [found, added] = all_.try_emplace(text, 0);
    if (added) found->second = make();
    recent = {text, found->second, true};
    return found->second;
  }

 private:
  struct Recent {
    std::string_view text;
    std::uint32_t snippet = 0;
    bool known = false;
  };
  static std::size_t recent_slot(std::string_view text) {
    const std::size_t ends = text.empty() ? 0
                                          : static_cast<unsigned char>(text.front()) * 7 +
                                                static_cast<unsigned char>(text.back());
    return (text.size() * 31 + ends) % kRecentSlots;
  }

  static constexpr std::size_t kRecentSlots = 16;
  std::array<Recent, kRecentSlots> recent_{};
  std::unordered_map<std::string_view, std::uint32_t> all_;
};

// Each placeholder in the markup replaced by `markup(i)`, the markup of splice i < count.
template <class Markup>
std::string insert_placeholders(std::string_view html, std::size_t count, const Markup& markup) {
  // Placeholders are four-byte sequences that begin with 0xF3; `visit(at, splice)` is called
  // for each one that stands for a splice.
  const auto each_placeholder = [&](const auto& visit) {
    for (auto i = find_byte(html, '\xF3', 0); i != std::string_view::npos;
         i = find_byte(html, '\xF3', i + 1)) {
      const auto c = placeholder_at(html, i);
      if (!c || *c - kFirstPlaceholder >= count) continue;
      visit(i, markup(*c - kFirstPlaceholder));
      i += kPlaceholderBytes - 1;
    }
  };
  // The size first, then one write: dense markup would otherwise be appended in many small
  // pieces. The placeholders are decoded twice rather than kept in between, which for a body
  // dense with splices is a large list written and read once.
  std::size_t size = html.size();
  each_placeholder(
      [&](std::size_t, std::string_view splice) { size += splice.size() - kPlaceholderBytes; });
  if (size == html.size()) return std::string(html);
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* write = data;
    std::size_t copied = 0;
    each_placeholder([&](std::size_t at, std::string_view splice) {
      write = put_spliced_bytes(write, html.data() + copied, at - copied);
      write = put_spliced_bytes(write, splice.data(), splice.size());
      copied = at + kPlaceholderBytes;
    });
    std::copy(html.begin() + static_cast<std::ptrdiff_t>(copied), html.end(), write);
    return size;
  });
  return out;
}

std::string link_html(std::string_view candidate, const LinkClassification& link) {
  switch (link.kind) {
    case LinkClass::Verbatim:
      return anchor(candidate, candidate);
    case LinkClass::StripScheme:
      return anchor(candidate, link.shown);
    case LinkClass::Address:
      return anchor(std::string(kAddressScheme) + ":" + std::string(candidate), candidate);
    case LinkClass::KnownFullJid:
      return anchor("xmpp:" + std::string(candidate), candidate);
    case LinkClass::BareDomain:
      return anchor("https://" + std::string(candidate), candidate);
    case LinkClass::NotALink:
      break;
  }
  return {};
}

// The byte range of a pill's character range in the body, the "@" before it taken in; none
// when it begins past the body.
std::optional<ByteRange> pill_bytes(std::string_view body, const std::vector<std::size_t>& chars,
                                    std::pair<std::uint32_t, std::uint32_t> range) {
  const std::size_t count = chars.size() - 1;
  if (range.first > count) return std::nullopt;
  std::size_t start = chars[range.first];
  const std::size_t end = range.second > count ? body.size() : chars[range.second];
  if (start > 0 && body[start - 1] == '@') --start;
  return ByteRange{start, end};
}

// Pills without a range found in the body by their labels.
void add_pill_matches(std::string_view body, const WordBounds& bounds,
                      const std::vector<MentionPill>& pills, SpliceList& splices) {
  std::vector<std::string_view> labels;
  for (const auto& pill : pills) {
    if (!pill.range && base::scalar_offsets(pill.label).size() > 2) labels.push_back(pill.label);
  }
  if (labels.empty()) return;
  std::ranges::sort(labels, [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string pattern = "@?(";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += regex_literal(labels[i]);
  }
  pattern += ")(['\\x{2019}]s)?";
  const auto regex = Regex::compile(pattern);
  if (!regex) return;
  // The first pill of each label.
  std::unordered_map<std::string_view, const MentionPill*> by_label;
  for (const auto& pill : pills) {
    if (!pill.range) by_label.emplace(pill.label, &pill);
  }
  Regex::Iterator matches(*regex, body);
  while (const auto* match = matches.next()) {
    if (!bounds.is_whole_nick(match->start(), match->end())) continue;
    const auto label = body.substr(match->start(1), match->end(1) - match->start(1));
    const auto pill = by_label.find(label);
    if (pill == by_label.end()) continue;
    const MentionPill& found = *pill->second;
    splices.add({match->start(), match->end(1)},
                pill_html(found.label, found.cls, found.jid ? &*found.jid : nullptr));
  }
}

// Each block's markup sanitised and styled, then the splices put in, each sanitised once per
// distinct snippet. Splices only ever stand in text (never in code, a link, an image or raw
// HTML), where the sanitised whole is the sanitised parts put together, and none holds what
// style_code rewrites; so this gives what sanitising and styling the spliced markup gives,
// without reading every snippet's markup again for each copy of it.
// `as_parsed`, when given, is the parse of the spliced text itself (nothing was spliced in).
std::vector<Block> render_blocks(std::string_view spliced, const std::vector<PlacedSplice>& splices,
                                 const std::vector<const std::string*>& snippets,
                                 MarkdownBody* as_parsed) {
  std::vector<std::string> sanitised;
  sanitised.reserve(snippets.size());
  for (const auto* snippet : snippets) sanitised.push_back(sanitize_html(*snippet));
  const auto markup = [&](std::size_t i) -> std::string_view {
    return sanitised[splices[i].snippet];
  };
  auto blocks = split_into_block_segments(spliced);
  // A single block of plain Markdown is the whole text as it was parsed.
  const bool reuse = as_parsed && blocks.size() == 1 && blocks.front().kind == BlockKind::Html;
  for (auto& block : blocks) {
    const std::string html = reuse ? as_parsed->message_html() : message_markdown_html(block.text);
    block.text = insert_placeholders(style_code(sanitize_html(html)), splices.size(), markup);
    block.bottom_link = 0;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind == BlockKind::Quote && i + 1 < blocks.size() &&
        blocks[i + 1].kind == BlockKind::Quote) {
      blocks[i].bottom_link = std::min(blocks[i].depth, blocks[i + 1].depth);
    }
  }
  return blocks;
}

}  // namespace

std::vector<Block> split_into_block_segments(std::string_view text) {
  std::vector<Block> blocks;
  bool inside_fence = false;
  for_each_line(text, [&](std::string_view line) {
    std::string_view bare = line;
    while (bare.ends_with('\n')) bare.remove_suffix(1);
    bare = without_leading_white_space(bare);
    const bool fence = bare.size() > 2 && bare.starts_with("```");
    const bool code = fence || inside_fence;
    if (fence) inside_fence = !inside_fence;
    BlockKind kind = BlockKind::Html;
    std::uint8_t depth = 0;
    if (code) {
      kind = BlockKind::Code;
    } else if (const auto quotes = quote_depth(line); quotes > 0) {
      kind = BlockKind::Quote;
      depth = std::min<std::uint8_t>(quotes, 3);
    }
    if (blocks.empty() || blocks.back().kind != kind || blocks.back().depth != depth) {
      blocks.push_back({{}, kind, depth, 0});
    }
    blocks.back().text += line;
  });
  for (auto& block : blocks) {
    if (block.kind == BlockKind::Quote) block.text = strip_quote_prefix(block.text, block.depth);
  }
  return blocks;
}

std::string strip_quote_prefix(std::string_view text, std::size_t depth) {
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line) {
    const bool feed = line.ends_with('\n');
    if (feed) line.remove_suffix(1);
    std::size_t i = 0;
    std::size_t consumed = 0;
    bool emptied = false;
    while (consumed < depth) {
      while (i < line.size() && is_space_or_tab(line[i])) ++i;
      if (i >= line.size()) {
        emptied = true;
        break;
      }
      if (line[i] != '>') break;
      ++i;
      ++consumed;
    }
    if (!emptied) {
      if (consumed == depth && i < line.size() && line[i] == ' ') ++i;
      out.append(line.substr(i));
    }
    if (feed) out += '\n';
  });
  return out;
}

std::string style_code(std::string_view html) {
  // The four replacements in one pass: none of the patterns can overlap another or what another
  // writes.
  static constexpr std::pair<std::string_view, std::string_view> kStyles[] = {
      {"<del>", "<s>"},
      {"</del>", "</s>"},
      {"<code>",
       "<code style=\"background-color: rgba(127,127,127,0.22); font-family: monospace;\">"},
      {"<pre>",
       "<pre style=\"background-color: rgba(127,127,127,0.15); font-family: monospace;\">"},
  };
  std::string out;
  out.reserve(html.size() + html.size() / 4);
  std::size_t copied = 0;
  for (auto lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    const auto rest = html.substr(lt);
    for (const auto& [from, to] : kStyles) {
      if (!rest.starts_with(from)) continue;
      out.append(html.substr(copied, lt - copied));
      out += to;
      copied = lt + from.size();
      break;
    }
  }
  out.append(html.substr(copied));
  return out;
}

std::string insert_splices(std::string_view html, const std::vector<Splice>& splices) {
  return insert_placeholders(html, splices.size(),
                             [&](std::size_t i) -> std::string_view { return splices[i].html; });
}

MessageRenderer::MessageRenderer(const models::RoomOccupants& occupants,
                                 const NickHighlighter& highlighter,
                                 const std::vector<xmpp::BareJid>& known_addresses)
    : occupants_(occupants), highlighter_(highlighter) {
  for (const auto& jid : known_addresses) known_.insert(jid.str());
}

std::vector<Block> MessageRenderer::render(std::string_view raw,
                                           const models::MentionData& mentions) const {
  const std::string body = clean_body(raw);
  const auto pills =
      classify_mention_pills(body, mentions.explicit_mentions, mentions.reference_jids, occupants_);
  if (body.empty()) return {};
  if (body.size() > kMaxMarkdownBytes) {
    // Markdown's own work grows faster than the text on hostile input; a body this long is
    // shown as linkified text.
    return {{linkify_to_html(body), BlockKind::Html, 0, 0}};
  }

  const WordBounds bounds(body, WordBounds::ValidUtf8{});
  MarkdownBody markdown(body);
  SpliceList splices(markdown.unspliceable());
  // The snippet of each distinct link text (kNoSnippet when it is not a link).
  SnippetsByText link_snippets;
  scan_valid_links(body, [&](const LinkPiece& piece) {
    if (piece.kind != LinkPiece::Kind::Link) return;
    const ByteRange range{piece.start, piece.start + piece.text.size()};
    if (splices.blocked(range)) return;
    splices.add(range, link_snippets.get(piece.text, [&] {
      const auto link = classify_link(piece.text, known_);
      return link.kind == LinkClass::NotALink ? SpliceList::kNoSnippet
                                              : splices.snippet(link_html(piece.text, link));
    }));
  });
  std::vector<std::size_t> chars;
  for (const auto& pill : pills) {
    if (!pill.range) continue;
    if (chars.empty()) chars = base::scalar_offsets(body);
    if (const auto range = pill_bytes(body, chars, *pill.range)) {
      splices.add(*range, pill_html(pill.label, pill.cls, pill.jid ? &*pill.jid : nullptr));
    }
  }
  add_pill_matches(body, bounds, pills, splices);
  // The snippet of each nick, made at its first highlight (a highlight is the nick as written).
  std::vector<std::uint32_t> nick_snippets;
  highlighter_.for_each_highlight(bounds, [&](const NickHighlighter::Highlight& highlight) {
    if (highlight.nick >= nick_snippets.size()) {
      nick_snippets.resize(highlight.nick + 1, SpliceList::kNoSnippet);
    }
    auto& snippet = nick_snippets[highlight.nick];
    if (snippet == SpliceList::kNoSnippet) {
      const auto [start, end] = highlight.range;
      const auto nick = std::string_view(body).substr(start, end - start);
      snippet = splices.snippet(pill_html(nick, PillClass::InRoom, highlighter_.jid_for(nick)));
    }
    splices.add(highlight.range, snippet);
  });
  const auto& snippets = splices.snippets();
  const auto sorted = std::move(splices).take();

  std::size_t spliced_size = body.size();
  for (const auto& splice : sorted) spliced_size += kPlaceholderBytes - (splice.end - splice.start);
  std::string spliced(spliced_size, '\0');
  char* write = spliced.data();
  std::size_t copied = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    write = put_spliced_bytes(write, body.data() + copied, sorted[i].start - copied);
    write = write_placeholder(write, kFirstPlaceholder + static_cast<char32_t>(i));
    copied = sorted[i].end;
  }
  std::copy(body.begin() + copied, body.end(), write);

  MarkdownBody* as_parsed = sorted.empty() ? &markdown : nullptr;
  if (spliced.starts_with("/me ")) {
    as_parsed = nullptr;
    std::string_view rest = std::string_view(spliced).substr(4);
    while (!rest.empty()) {
      std::size_t start = rest.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) --start;
      if (!base::is_white_space(base::decode_scalar(rest.substr(start)).value)) break;
      rest = rest.substr(0, start);
    }
    spliced = "*" + std::string(rest) + "*";
  }
  return render_blocks(spliced, sorted, snippets, as_parsed);
}

}  // namespace tessarin_core::format
