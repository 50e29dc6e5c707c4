#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/format/ascii.hpp"
#include "tessarin_core/format/html_escape.hpp"
#include "tessarin_core/format/sanitize.hpp"
#include "tessarin_core/format/utf8_text.hpp"

namespace tessarin_core::format {
namespace {

constexpr std::array kAllowedTags{
    GUMBO_TAG_P,    GUMBO_TAG_BR,         GUMBO_TAG_STRONG, GUMBO_TAG_EM,
    GUMBO_TAG_CODE, GUMBO_TAG_PRE,        GUMBO_TAG_UL,     GUMBO_TAG_OL,
    GUMBO_TAG_LI,   GUMBO_TAG_A,          GUMBO_TAG_SPAN,   GUMBO_TAG_DEL,
    GUMBO_TAG_HR,   GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_FONT,   GUMBO_TAG_B};

constexpr std::string_view kAddressScheme = "tessarin-address";
constexpr std::string_view kLinkRel = " rel=\"noopener noreferrer\"";

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether a link target may stay: a relative one, or one of the allowed schemes. The scheme
// is read as a browser reads it: surrounding controls and spaces, and tabs and line breaks
// anywhere, do not count.
bool allowed_href(std::string_view href) {
  // The scheme is read in one pass, without a copy of the target; none allowed is longer.
  std::array<char, kAddressScheme.size()> scheme{};
  std::size_t length = 0;
  for (const char c : href) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (length == 0) {
      if (static_cast<unsigned char>(c) <= 0x20) continue;
      if (!is_ascii_alpha(c)) return true;
    } else if (c == ':') {
      if (length > scheme.size()) return false;
      const std::string_view read(scheme.data(), length);
      const auto same = [&](std::string_view s) {
        return base::equals_ignoring_ascii_case(read, s);
      };
      return same(kAddressScheme) || std::ranges::any_of(kExternalSchemes, same);
    } else if (!is_scheme_char(c)) {
      return true;
    }
    if (length < scheme.size()) scheme[length] = c;
    ++length;
  }
  return true;
}

bool keeps_attribute(GumboTag tag, std::string_view name, std::string_view value) {
  if (name == "lang" || name == "title") return true;
  if (tag == GUMBO_TAG_A && name == "href") return allowed_href(value);
  return tag == GUMBO_TAG_FONT && name == "color";
}

bool keeps_attribute(GumboTag tag, const GumboAttribute& attr) {
  return attr.attr_namespace == GUMBO_ATTR_NAMESPACE_NONE &&
         keeps_attribute(tag, attr.name, attr.value);
}

void write_open_tag(std::string& out, const GumboElement& element, std::string_view name) {
  out += '<';
  out += name;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto& attr = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (!keeps_attribute(element.tag, attr)) continue;
    out += ' ';
    out += attr.name;
    out += "=\"";
    append_escaped_html(out, attr.value, true);
    out += '"';
  }
  if (element.tag == GUMBO_TAG_A) out += kLinkRel;
  out += '>';
}

// Writes the allowed part of the nodes. The walk keeps its own stack: a fragment may nest
// elements far deeper than the thread's stack would allow recursion to go.
void write_nodes(std::string& out, const GumboVector& nodes) {
  struct Level {
    const GumboVector* nodes;
    unsigned next;
    // The element whose content this is, when it is written; empty when it is unwrapped.
    std::string_view name;
  };
  std::vector<Level> levels{{&nodes, 0, {}}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.nodes->length) {
      if (!level.name.empty()) {
        out += "</";
        out += level.name;
        out += '>';
      }
      levels.pop_back();
      continue;
    }
    const auto& node = *static_cast<const GumboNode*>(level.nodes->data[level.next++]);
    if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_CDATA ||
        node.type == GUMBO_NODE_WHITESPACE) {
      append_escaped_html(out, node.v.text.text, false);
      continue;
    }
    if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node.v.element;
    if (element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_STYLE) continue;
    const bool allowed = element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                         std::ranges::find(kAllowedTags, element.tag) != kAllowedTags.end();
    if (!allowed) {
      levels.push_back({&element.children, 0, {}});
      continue;
    }
    const std::string_view name = gumbo_normalized_tagname(element.tag);
    write_open_tag(out, element, name);
    if (element.tag == GUMBO_TAG_BR || element.tag == GUMBO_TAG_HR) continue;
    levels.push_back({&element.children, 0, name});
  }
}

// The parser library fails an internal check, and so aborts the process, on some markup inside
// svg and math (a select in an svg desc, character data in a table's math). Their elements are
// never kept, so their start tags are renamed to unknown elements before parsing: what they
// hold is then read as HTML and unwrapped as any unknown element is.
std::string without_foreign_content(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    out += html[i];
    if (html[i] != '<') continue;
    for (std::string_view name : {"svg", "math"}) {
      const auto tag = html.substr(i + 1, name.size());
      const auto after = i + 1 + name.size();
      if (base::equals_ignoring_ascii_case(tag, name) &&
          (after == html.size() || std::string_view("\t\n\f\r />").contains(html[after]))) {
        out += "x-";
      }
    }
  }
  return out;
}

// The parser's work grows with the square of the nesting depth, and nothing shown needs deep
// nesting: a start tag that would open more than this many elements is written as text.
constexpr std::size_t kMaxOpenElements = 256;

bool is_void_element(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kVoid{
      "area",  "base", "br",   "col",   "embed",  "hr",    "img",
      "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::ranges::any_of(
      kVoid, [&](std::string_view v) { return base::equals_ignoring_ascii_case(name, v); });
}

// A tag as the nesting limit reads it: the name from `name_start` to a space, "/" or ">", and
// the end of the tag past quoted attribute values (npos for a tag that is never finished).
struct ScannedTag {
  std::string_view name;
  std::size_t end = std::string_view::npos;
};

ScannedTag scan_tag(std::string_view html, std::size_t name_start) {
  const auto is_tag_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::size_t p = name_start;
  while (p < html.size() && !is_tag_space(html[p]) && html[p] != '/' && html[p] != '>') ++p;
  ScannedTag tag{html.substr(name_start, p - name_start)};
  while (p < html.size() && html[p] != '>') {
    if (html[p] == '"' || html[p] == '\'') {
      const auto close = html.find(html[p], p + 1);
      p = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      ++p;
    }
  }
  if (p < html.size()) tag.end = p + 1;
  return tag;
}

// One pass over the markup as a tokenizer reads tags (names, quoted attribute values, comments),
// keeping the names of the elements left open; start tags beyond the limit are escaped. An end
// tag closes the last open element only when it names it: the parser ignores an end tag of an
// element that is not open and meets some others with an element of its own, so counting every
// end tag down would let the parser's nesting grow past the limit. Each byte is looked at a
// bounded number of times.
std::string limit_nesting(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::vector<std::string_view> open;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const auto lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt).starts_with("<!--")) {
      const auto close = html.find("-->", lt + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    const std::size_t name_start = lt + (closing ? 2 : 1);
    if (name_start >= html.size() || !is_ascii_letter(html[name_start])) {
      i = lt + 1;
      continue;
    }
    const auto [name, tag_end] = scan_tag(html, name_start);
    if (tag_end == std::string_view::npos) break;  // an unfinished tag: the parser drops it
    if (closing) {
      if (!open.empty() && base::equals_ignoring_ascii_case(open.back(), name)) open.pop_back();
    } else if (!is_void_element(name)) {
      if (open.size() >= kMaxOpenElements) {
        out.append(html.substr(copied, lt - copied));
        append_escaped_html(out, html.substr(lt, tag_end - lt), false);
        copied = tag_end;
      } else {
        open.push_back(name);
      }
    }
    i = tag_end;
  }
  out.append(html.substr(copied));
  return out;
}

// The single pass of sanitize_well_formed. It accepts only markup whose tree is its tags as
// written (every element closed in order, no element that the parser would close, move or read
// as raw text), so that unwrapping and filtering as it goes gives what the parser's tree gives.
class WellFormed {
 public:
  explicit WellFormed(std::string_view html) : html_(html) {
    // Room for the rel attribute of a few links without growing again.
    out_.reserve(html.size() + html.size() / 4);
  }

  std::optional<std::string> run() {
    std::size_t i = 0;
    while (i < html_.size()) {
      const auto lt = html_.find('<', i);
      const auto text_end = lt == std::string_view::npos ? html_.size() : lt;
      if (!text(html_.substr(i, text_end - i))) return std::nullopt;
      if (lt == std::string_view::npos) break;
      const auto end = tag(lt);
      if (end == 0) return std::nullopt;
      i = end;
    }
    if (!open_.empty()) return std::nullopt;
    return std::move(out_);
  }

 private:
  enum class Kind { Inline, Block, Heading };
  struct Element {
    std::string_view name;
    GumboTag tag;
    bool kept;
  };

  static std::optional<Kind> kind_of(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_EM:
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_A:
      case GUMBO_TAG_SPAN:
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_FONT:
      case GUMBO_TAG_B:
      case GUMBO_TAG_BR:
      case GUMBO_TAG_IMG:
        return Kind::Inline;
      case GUMBO_TAG_P:
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_LI:
      case GUMBO_TAG_HR:
      case GUMBO_TAG_BLOCKQUOTE:
        return Kind::Block;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        return Kind::Heading;
      default:
        return std::nullopt;
    }
  }

  static bool is_void(GumboTag tag) {
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG;
  }

  // Decodes the entities the renderers write; false for any other use of "&", or for characters
  // the parser would change (NUL, carriage returns).
  static bool decode(std::string_view text, std::string& out) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
        {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
    for (std::size_t i = 0; i < text.size();) {
      std::size_t amp = i;
      while (amp < text.size() && text[amp] != '&' && text[amp] != '\0' && text[amp] != '\r') {
        ++amp;
      }
      if (amp == text.size()) {
        out.append(text.substr(i));
        break;
      }
      out.append(text.substr(i, amp - i));
      if (text[amp] != '&') return false;
      const auto rest = text.substr(amp);
      const auto entity =
          std::ranges::find_if(kEntities, [&](const auto& e) { return rest.starts_with(e.first); });
      if (entity == std::end(kEntities)) return false;
      out += entity->second;
      i = amp + entity->first.size();
    }
    return true;
  }

  // Writes the text decoded as decode() does and escaped as append_escaped_html does, in one
  // pass: "&amp;", "&lt;" and "&gt;" come out as they are written, the quote entities as their
  // characters, ">" and a no-break space escaped. False where decode() fails.
  static bool append_text(std::string_view text, std::string& out) {
    static constexpr auto kMayChange = [] {
      std::array<bool, 256> may{};
      for (const unsigned char c : {'\0', '\r', '&', '<', '>', '\xC2'}) may[c] = true;
      return may;
    }();
    std::size_t copied = 0;
    const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
      out.append(text.substr(copied, at - copied));
      out += with;
      copied = at + length;
    };
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (!kMayChange[static_cast<unsigned char>(c)]) {
        ++i;
        continue;
      }
      const auto rest = text.substr(i);
      if (c == '&') {
        // The entity from its second byte on; the kept ones need no copy of their own.
        const char kind = rest.size() > 1 ? rest[1] : '\0';
        if ((kind == 'l' && rest.starts_with("&lt;")) ||
            (kind == 'g' && rest.starts_with("&gt;"))) {
          i += 4;
        } else if (kind == 'a' && rest.starts_with("&amp;")) {
          i += 5;
        } else if (kind == 'q' && rest.starts_with("&quot;")) {
          replace(i, 6, "\"");
          i += 6;
        } else if (kind == '#' && (rest.starts_with("&#39;") || rest.starts_with("&#x27;"))) {
          const std::size_t length = rest[2] == 'x' ? 6 : 5;
          replace(i, length, "'");
          i += length;
        } else {
          return false;
        }
      } else if (c == '<' || c == '>') {
        replace(i, 1, c == '<' ? "&lt;" : "&gt;");
        ++i;
      } else if (c == '\xC2') {
        if (rest.starts_with("\u00a0")) {
          replace(i, 2, "&nbsp;");
          i += 2;
        } else {
          ++i;
        }
      } else {
        return false;  // NUL or a carriage return, which the parser changes
      }
    }
    out.append(text.substr(copied));
    return true;
  }

  bool text(std::string_view raw) {
    if (raw.empty()) return true;
    // The parser drops a line feed that directly follows the start tag of pre.
    if (after_pre_ && raw.front() == '\n') return false;
    after_pre_ = false;
    return append_text(raw, out_);
  }

  bool inside(GumboTag tag) const {
    return std::ranges::any_of(open_, [&](const Element& e) { return e.tag == tag; });
  }

  // The end of the tag at `lt`, or 0 when the markup is not of the accepted form.
  std::size_t tag(std::size_t lt) {
    std::size_t i = lt + 1;
    const bool closing = i < html_.size() && html_[i] == '/';
    if (closing) ++i;
    const std::size_t name_start = i;
    if (!closing && open_.size() >= kMaxOpenElements && i < html_.size() &&
        is_ascii_letter(html_[i])) {
      // Written as text, as the nesting limit writes it for the parser.
      const auto [scanned, end] = scan_tag(html_, name_start);
      if (!is_void_element(scanned)) {
        if (end == std::string_view::npos) return 0;
        const auto source = html_.substr(lt, end - lt);
        if (source.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return 0;
        append_escaped_html(out_, source, false);
        escaped_any_ = true;
        after_pre_ = false;
        return end;
      }
    }
    while (i < html_.size() && ((html_[i] >= 'a' && html_[i] <= 'z') ||
                                (i > name_start && html_[i] >= '1' && html_[i] <= '6'))) {
      ++i;
    }
    const auto name = html_.substr(name_start, i - name_start);
    if (name.empty()) return 0;
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    const auto kind = kind_of(tag);
    if (!kind) return 0;
    if (closing) {
      if (i >= html_.size() || html_[i] != '>') return 0;
      if (escaped_any_ && (open_.empty() || open_.back().tag != tag)) {
        // Past the nesting limit the end tags of the escaped start tags remain. The parser
        // ignores one whose element is not open and meets "</p>" without an open p with an
        // empty p; the rest (a heading's end closes any heading, "</br>" is a break) is left
        // to it.
        if (tag == GUMBO_TAG_BR || *kind == Kind::Heading || inside(tag)) return 0;
        if (tag == GUMBO_TAG_P) out_ += "<p></p>";
        after_pre_ = false;
        return i + 1;
      }
      if (open_.empty() || open_.back().tag != tag) return 0;
      if (open_.back().kept) {
        out_ += "</";
        out_ += name;
        out_ += '>';
      }
      open_.pop_back();
      after_pre_ = false;
      return i + 1;
    }

    // Only where the parser keeps the element where it is written.
    if (*kind != Kind::Inline && std::ranges::any_of(open_, [](const Element& e) {
          const auto k = kind_of(e.tag);
          return k != Kind::Block || e.tag == GUMBO_TAG_P;
        })) {
      return 0;
    }
    if (tag == GUMBO_TAG_LI &&
        (open_.empty() || (open_.back().tag != GUMBO_TAG_UL && open_.back().tag != GUMBO_TAG_OL))) {
      return 0;
    }
    if (tag == GUMBO_TAG_A && inside(GUMBO_TAG_A)) return 0;

    const bool kept = std::ranges::find(kAllowedTags, tag) != kAllowedTags.end();
    // Kept between tags, so that a tag's attributes take no allocation of their own.
    std::string& attributes = attributes_;
    std::vector<std::string_view>& names = attribute_names_;
    attributes.clear();
    names.clear();
    bool self_closing = false;
    while (true) {
      if (i >= html_.size()) return 0;
      if (html_[i] == '>') break;
      if (html_.substr(i).starts_with(" />")) {
        self_closing = true;
        i += 2;
        break;
      }
      if (html_[i] != ' ') return 0;
      ++i;
      const std::size_t attr_start = i;
      while (i < html_.size() && ((html_[i] >= 'a' && html_[i] <= 'z') || html_[i] == '-')) ++i;
      const auto attr = html_.substr(attr_start, i - attr_start);
      if (attr.empty() || !html_.substr(i).starts_with("=\"")) return 0;
      i += 2;
      const auto close = html_.find('"', i);
      if (close == std::string_view::npos) return 0;
      const auto raw = html_.substr(i, close - i);
      i = close + 1;
      if (raw.contains('<') || std::ranges::find(names, attr) != names.end()) return 0;
      names.push_back(attr);
      value_.clear();
      if (!decode(raw, value_)) return 0;
      if (!kept || !keeps_attribute(tag, attr, value_)) continue;
      attributes += ' ';
      attributes += attr;
      attributes += "=\"";
      append_escaped_html(attributes, value_, true);
      attributes += '"';
    }
    if (self_closing && !is_void(tag)) return 0;
    if (kept) {
      out_ += '<';
      out_ += name;
      out_ += attributes;
      if (tag == GUMBO_TAG_A) out_ += kLinkRel;
      out_ += '>';
    }
    if (!is_void(tag)) open_.push_back({name, tag, kept});
    after_pre_ = tag == GUMBO_TAG_PRE;
    return i + 1;
  }

  std::string_view html_;
  std::string out_;
  std::vector<Element> open_;
  // Whether a start tag past the nesting limit was written as text.
  bool escaped_any_ = false;
  std::string value_;
  std::string attributes_;
  std::vector<std::string_view> attribute_names_;
  bool after_pre_ = false;
};

// Whether the parser would write U+FFFD for a character of the (valid UTF-8) text: controls other
// than the white space ones, C1 controls and noncharacters. NUL and carriage returns, which it
// treats otherwise, are the single pass's own concern.
bool parser_replaces_a_character(std::string_view html) {
  for (std::size_t i = 0; i < html.size(); ++i) {
    const auto byte = static_cast<unsigned char>(html[i]);
    if (byte < 0x20) {
      if (byte == 0 || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') continue;
      return true;
    }
    if (byte == 0x7F) return true;
    // Only these lead bytes begin a C1 control or a noncharacter.
    if (byte != 0xC2 && byte != 0xEF && byte < 0xF0) continue;
    const auto scalar = base::decode_scalar(html.substr(i));
    const char32_t c = scalar.value;
    if ((c >= 0x80 && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
      return true;
    }
    i += scalar.length - 1;
  }
  return false;
}

}  // namespace

void append_escaped_html(std::string& out, std::string_view text, bool in_attribute) {
  static constexpr std::string_view kNoBreakSpace = "\u00a0";
  // The bytes that may need a replacement: one table read passes over the others.
  static constexpr auto kMayEscape = [] {
    std::array<std::array<bool, 256>, 2> may{};
    // "<" and ">" in attribute values too: a reader that takes the first ">" for the tag's end
    // must not find it inside a value.
    for (auto& table : may) {
      table['&'] = table['<'] = table['>'] = true;
      table[static_cast<unsigned char>(kNoBreakSpace.front())] = true;
    }
    may[1]['"'] = true;
    return may;
  }();
  const auto& may_escape = kMayEscape[in_attribute ? 1 : 0];
  // What stands for the character at i, none when it is kept; `length` is the bytes it takes.
  const auto escaped_at = [&](std::size_t i, std::size_t& length) -> std::string_view {
    const char c = text[i];
    length = 1;
    if (c == '&') return "&amp;";
    if (c == kNoBreakSpace.front() && text.substr(i).starts_with(kNoBreakSpace)) {
      length = kNoBreakSpace.size();
      return "&nbsp;";
    }
    if (c == '<') return "&lt;";
    if (c == '>') return "&gt;";
    if (in_attribute && c == '"') return "&quot;";
    return {};
  };
  // The size first, then one write: dense markup would otherwise be appended in small pieces.
  std::size_t size = text.size();
  for (std::size_t i = 0, length = 1; i < text.size(); i += length) {
    length = 1;
    if (!may_escape[static_cast<unsigned char>(text[i])]) continue;
    const auto escaped = escaped_at(i, length);
    if (!escaped.empty()) size += escaped.size() - length;
  }
  if (size == text.size()) {
    out.append(text);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  char* write = out.data() + at;
  for (std::size_t i = 0, length = 1; i < text.size(); i += length) {
    length = 1;
    const std::string_view escaped = may_escape[static_cast<unsigned char>(text[i])]
                                         ? escaped_at(i, length)
                                         : std::string_view();
    if (escaped.empty()) {
      *write++ = text[i];
    } else {
      for (const char c : escaped) *write++ = c;
    }
  }
}

std::string sanitize_parsed(std::string_view html) {
  // Parsed as the content of a page's body, the way a browser reads inserted markup.
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.max_errors = 0;
  const auto destroy = [&](GumboOutput* output) { gumbo_destroy_output(&options, output); };
  const std::string source = without_foreign_content(limit_nesting(to_valid_utf8_text(html)));
  std::unique_ptr<GumboOutput, decltype(destroy)> output(
      gumbo_parse_with_options(&options, source.data(), source.size()), destroy);
  std::string out;
  out.reserve(html.size());
  if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT) {
    write_nodes(out, output->root->v.element.children);
  }
  // The parser writes a numeric reference past 64 bits as a lone byte.
  if (!is_valid_utf8_text(out)) return base::to_valid_utf8(out);
  return out;
}

std::optional<std::string> sanitize_well_formed(std::string_view html) {
  if (!is_valid_utf8_text(html) || parser_replaces_a_character(html)) return std::nullopt;
  return WellFormed(html).run();
}

std::string sanitize_html(std::string_view html) {
  // The parser reads a few megabytes a second; the renderer's own markup takes the single pass.
  if (auto out = sanitize_well_formed(html)) return std::move(*out);
  return sanitize_parsed(html);
}

}  // namespace tessarin_core::format
