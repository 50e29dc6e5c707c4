// The page-head reader of tessarin_proto::link_preview: Open Graph meta tags and the title tag
// found by a few fixed patterns, without a document tree.

#include <map>

#include "base/utf8.hpp"
#include "tessarin_proto/link_preview.hpp"
#include "tessarin_proto/link_preview/regex.hpp"

namespace tessarin_proto::link_preview {

namespace {

using regex::Pattern;

const Pattern& head_end_re() {
  static const Pattern p(R"((?i)</head\s*>)", "constant head regex");
  return p;
}
const Pattern& meta_re() {
  static const Pattern p(R"((?is)<meta\s+([^>]*?)\s*/?>)", "constant meta regex");
  return p;
}
const Pattern& attr_re() {
  static const Pattern p(
      R"re((?is)([a-z_:][-a-z0-9_:.]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re",
      "constant attribute regex");
  return p;
}
const Pattern& title_re() {
  static const Pattern p(R"((?is)<title(?:\s[^>]*)?>(.*?)</title\s*>)", "constant title regex");
  return p;
}
const Pattern& numeric_re() {
  static const Pattern p(R"(&#(x[0-9a-fA-F]+|[0-9]+);)", "constant head regex");
  return p;
}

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text before the first head end, all of it when there is none.
std::string_view head_of(std::string_view page) {
  auto end = head_end_re().find(page);
  return end ? page.substr(0, end->groups.front()->first) : page;
}

}  // namespace

bool contains_head_end(std::string_view text) {
  return head_end_re().find(text).has_value();
}

std::string decode_entities(std::string_view input) {
  std::string text(input);
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : numeric_re().find_all(text)) {
    const auto [begin, end] = *m.groups.front();
    out.append(text, pos, begin - pos);
    std::string_view digits = m.group(text, 1);
    const bool hex = digits.starts_with('x');
    if (hex) digits.remove_prefix(1);
    unsigned long long value = 0;
    bool fits = true;
    for (char c : digits) {
      const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + d;
      if (value > 0xFFFFFFFFull) {
        fits = false;
        break;
      }
    }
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

std::string clean_text(std::string_view text) {
  std::string joined;
  std::string_view rest = text;
  bool pending_space = false;
  while (!rest.empty()) {
    auto s = base::decode_scalar(rest);
    if (base::is_white_space(s.value)) {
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
  const std::string page = base::to_valid_utf8(bytes);
  const std::string_view head = head_of(page);
  std::optional<std::string> og_title, og_description, description, image;
  for (const auto& meta : meta_re().find_all(head)) {
    const std::string_view attrs = meta.group(head, 1);
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& attr : attr_re().find_all(attrs)) {
      std::string_view value;
      for (std::size_t g = 2; g <= 4; ++g) {
        if (attr.has(g)) {
          value = attr.group(attrs, g);
          break;
        }
      }
      values[ascii_lower(attr.group(attrs, 1))] = decode_entities(value);
    }
    auto property = values.find("property");
    if (property == values.end()) property = values.find("name");
    if (property == values.end()) continue;
    auto content = values.find("content");
    if (content == values.end() || base::trim_white_space(content->second).empty()) continue;
    const std::string key = ascii_lower(property->second);
    if (key == "og:title" && !og_title) {
      og_title = clean_text(content->second);
    } else if (key == "og:description" && !og_description) {
      og_description = clean_text(content->second);
    } else if (key == "description" && !description) {
      description = clean_text(content->second);
    } else if (key == "og:image" && !image) {
      image = std::string(base::trim_white_space(content->second));
    }
  }
  std::string title;
  if (og_title) {
    title = std::move(*og_title);
  } else if (auto match = title_re().find(head)) {
    title = clean_text(decode_entities(match->group(head, 1)));
  } else {
    return std::nullopt;
  }
  if (title.empty()) return std::nullopt;
  return OpenGraphData{std::move(title),
                       og_description ? std::move(og_description) : std::move(description),
                       std::move(image)};
}

}  // namespace tessarin_proto::link_preview
