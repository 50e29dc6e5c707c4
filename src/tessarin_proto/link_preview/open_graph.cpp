// The page-head reader of tessarin_proto::link_preview: Open Graph meta tags and the title tag
// found by a few fixed patterns, without a document tree.

#include <map>

#include "base/utf8.hpp"
#include "tessarin_core/regex/regex.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace tessarin_proto::link_preview {

namespace {

using tessarin_core::regex::Regex;

const Regex& head_end_re() {
  static const Regex p = Regex::constant(R"((?i)</head\s*>)", "constant head regex");
  return p;
}
// Group 1 is the attribute text, without the white space and slash that may close the tag.
const Regex& meta_re() {
  static const Regex p = Regex::constant(R"((?is)<meta\s+([^>]*?)\s*/?>)", "constant meta regex");
  return p;
}
// Group 1 is the name; the value is in group 2 when double-quoted, 3 when single-quoted and 4 when
// bare. The raw string needs its own delimiter because the pattern contains a parenthesis followed
// by a quote.
const Regex& attr_re() {
  static const Regex p =
      Regex::constant(R"re((?is)([a-z_:][-a-z0-9_:.]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re",
                      "constant attribute regex");
  return p;
}
// Attributes must be set off by white space, so <title lang=en> matches and a longer tag name does
// not. The lazy group stops at the first closing tag.
const Regex& title_re() {
  static const Regex p =
      Regex::constant(R"((?is)<title(?:\s[^>]*)?>(.*?)</title\s*>)", "constant title regex");
  return p;
}
// Group 1 keeps the x that marks hexadecimal. Only a lower-case x is accepted, so "&#X41;" stays
// as it is.
const Regex& numeric_re() {
  static const Regex p = Regex::constant(R"(&#(x[0-9a-fA-F]+|[0-9]+);)", "constant head regex");
  return p;
}

// The text of a group of the match; empty when it took no part.
std::string_view group_text(std::string_view text, const Regex::Match& match, int group) {
  if (!match.matched(group)) return {};
  return text.substr(match.start(group), match.end(group) - match.start(group));
}

// Goes left to right once and does not look again at what it inserted. The searched text must not
// be empty, or the position would never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  text = std::move(out);
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text before the first head end, all of it when there is none.
std::string_view head_of(std::string_view page) {
  Regex::Iterator matches(head_end_re(), page);
  const auto* end = matches.next();
  return end ? page.substr(0, end->start()) : page;
}

}  // namespace

// A text cut in the middle of a multi-byte character is not valid UTF-8 and gives false, even when
// a head end stands earlier in it.
bool contains_head_end(std::string_view text) {
  return base::is_valid_utf8(text) && head_end_re().found_in(text);
}

// The order of the passes matters: &amp; comes last, so the ampersand it yields cannot start
// another entity. "&amp;lt;" becomes "&lt;" and not "<". Names other than the five handled here,
// such as &nbsp;, are left alone.
std::string decode_entities(std::string_view input) {
  std::string text(input);
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  std::string out;
  std::size_t pos = 0;
  // A text that is not valid UTF-8 has no matches.
  Regex::Iterator matches(numeric_re(), base::is_valid_utf8(text) ? std::string_view(text) : "");
  while (const auto* m = matches.next()) {
    const std::size_t begin = m->start();
    const std::size_t end = m->end();
    out.append(text, pos, begin - pos);
    std::string_view digits = group_text(text, *m, 1);
    const bool hex = digits.starts_with('x');
    if (hex) digits.remove_prefix(1);
    unsigned long long value = 0;
    bool fits = true;
    for (char c : digits) {
      // Setting bit 0x20 folds A to F onto a to f, so both 'A' and 'a' give 10.
      const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + d;
      // Tested after each digit, so the value is below 2^32 before the next multiplication and
      // cannot overflow. "99999999999" stops at its tenth digit.
      if (value > 0xFFFFFFFFull) {
        fits = false;
        break;
      }
    }
    // Surrogates and values above 0x10FFFF are not Unicode scalar values; such an entity is copied
    // through as written.
    if (fits && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
      base::append_scalar(out, static_cast<char32_t>(value));
    } else {
      out.append(text, begin, end - begin);
    }
    pos = end;
  }
  out.append(text, pos);
  replace_all(out, "&amp;", "&");
  return out;
}

// Joins each run of white space into one space, drops it at both ends, then keeps at most 200
// scalars. The cut comes last, so a shortened text may end in a space.
std::string clean_text(std::string_view text) {
  std::string joined;
  std::string_view rest = text;
  bool pending_space = false;
  while (!rest.empty()) {
    auto s = base::decode_scalar(rest);
    if (base::is_white_space(s.value)) {
      // A space is only remembered here and written before the next visible character. Leading
      // white space finds joined empty and trailing white space finds no successor, so "\n Plain
      // title\n" gives "Plain title".
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined += ' ';
      pending_space = false;
      joined.append(rest.substr(0, s.length));
    }
    rest.remove_prefix(s.length);
  }
  return std::string(base::prefix_scalars(joined, 200));
}

std::optional<OpenGraphData> parse_open_graph(std::string_view bytes) {
  // The patterns find nothing in invalid UTF-8, so one bad byte would otherwise hide the whole
  // head. The views below point into this string, which must outlive them.
  const std::string page = base::to_valid_utf8(bytes);
  const std::string_view head = head_of(page);
  // An unset optional means not seen yet; the first usable tag of each kind fills it and later
  // ones are ignored.
  std::optional<std::string> og_title, og_description, description, image;
  Regex::Iterator metas(meta_re(), head);
  while (const auto* meta = metas.next()) {
    const std::string_view attrs = group_text(head, *meta, 1);
    std::map<std::string, std::string, std::less<>> values;
    Regex::Iterator attributes(attr_re(), attrs);
    while (const auto* attr = attributes.next()) {
      std::string_view value;
      for (int g = 2; g <= 4; ++g) {
        if (attr->matched(g)) {
          value = group_text(attrs, *attr, g);
          break;
        }
      }
      // Names are lower-cased so that the lookups below work for any ASCII case; values keep
      // theirs.
      values[ascii_lower(group_text(attrs, *attr, 1))] = decode_entities(value);
    }
    auto property = values.find("property");
    // name is consulted only when property is absent. A tag with both is judged by property alone.
    if (property == values.end()) property = values.find("name");
    if (property == values.end()) continue;
    auto content = values.find("content");
    // Blank tags are passed over before they can claim a slot: after an og:image of "  ", a later
    // " /a.png " is still taken.
    if (content == values.end() || base::trim_white_space(content->second).empty()) continue;
    // Case is folded but white space is not trimmed, so " og:title" matches none of the keys.
    const std::string key = ascii_lower(property->second);
    if (key == "og:title" && !og_title) {
      og_title = clean_text(content->second);
    } else if (key == "og:description" && !og_description) {
      og_description = clean_text(content->second);
    } else if (key == "description" && !description) {
      description = clean_text(content->second);
    } else if (key == "og:image" && !image) {
      // Trimmed only, since clean_text would cut an address after 200 scalars.
      image = std::string(base::trim_white_space(content->second));
    }
  }
  std::string title;
  if (og_title) {
    title = std::move(*og_title);
  } else if (Regex::Iterator titles(title_re(), head); const auto* match = titles.next()) {
    // Attribute values were decoded as they were read; the title tag's text is still raw and is
    // decoded here, before cleaning, so that white space written as a numeric entity is collapsed
    // too.
    title = clean_text(decode_entities(group_text(head, *match, 1)));
  } else {
    return std::nullopt;
  }
  // A title tag holding only white space cleans to nothing and counts as no title.
  if (title.empty()) return std::nullopt;
  // Chosen after all tags are read, so og:description wins over the plain description whichever
  // comes first.
  return OpenGraphData{std::move(title),
                       og_description ? std::move(og_description) : std::move(description),
                       std::move(image)};
}

}  // namespace tessarin_proto::link_preview
