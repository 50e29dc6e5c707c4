/*
 * Reads and writes fallback ranges. Reading goes from from_xml through record::read_as to
 * read_fallback, which passes each body to read_body, which in turn takes both positions from
 * read_position. An error at any of these steps is handed up unchanged, and parse_position alone
 * decides which texts count as numbers.
 */
#include "xmpp/xep/0428_fallback_indication.hpp"

#include <charconv>

namespace xmpp::xep::fallback {

namespace {

base::Result<std::uint32_t> read_position(const Element& body, std::string_view field) {
  auto text = record::required_attr(body, field, "FallbackBody");
  if (!text) return text.error();
  // Used only to choose the error text; the value itself comes from parse_position on the full
  // text.
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return base::fail("cannot parse integer from empty string");
  if (auto value = parse_position(*text)) return *value;
  // Once parse_position has refused a non-empty text, digits alone can only mean overflow:
  // "4294967296" is too large, while "-1" has an invalid digit.
  const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
  return base::fail(all_digits ? "number too large to fit in target type"
                               : "invalid digit found in string");
}

base::Result<FallbackBody> read_body(const Element& body) {
  FallbackBody out;
  if (auto lang = body.attr("xml:lang")) out.lang = std::string(*lang);
  // The start is read first, so a body lacking both attributes reports the start.
  auto start = read_position(body, "start");
  if (!start) return start.error();
  auto end = read_position(body, "end");
  if (!end) return end.error();
  if (auto text = record::check_no_text(body); !text) return text.error();
  out.start = *start;
  out.end = *end;
  return out;
}

base::Result<Fallback> read_fallback(const Element& element) {
  auto for_ns = record::required_attr(element, "for", "Fallback");
  // The error is built anew to name the record's field for_ns instead of the attribute "for".
  if (!for_ns) return record::missing_attribute("for_ns", "Fallback");
  Fallback out{std::string(*for_ns), {}};
  auto walked = record::walk_children(element, [&](const Element& child) -> base::Result<void> {
    if (!child.is("body", kNs)) return base::ok();
    auto body = read_body(child);
    if (!body) return body.error();
    out.bodies.push_back(std::move(*body));
    return base::ok();
  });
  if (!walked) return walked.error();
  return out;
}

}  // namespace

std::optional<std::uint32_t> parse_position(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed here; a second one, as in "++5", fails
  // the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "1 " would pass as 1 if the end
  // were not compared.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

record::Read<Fallback> Fallback::from_xml(Element element) {
  return record::read_as<Fallback>(std::move(element), "fallback", kNs, read_fallback);
}

Element Fallback::to_element() const {
  Element out("fallback", std::string(kNs));
  out.set_attr("for", for_ns);
  for (const auto& body : bodies) {
    Element b("body", std::string(kNs));
    if (body.lang) b.set_attr("xml:lang", *body.lang);
    b.set_attr("start", std::to_string(body.start));
    b.set_attr("end", std::to_string(body.end));
    out.append(std::move(b));
  }
  return out;
}

}  // namespace xmpp::xep::fallback
