/*
 * Converts between a geoloc element and a GeoLoc, with a number syntax of its own. Two tables of
 * names and member pointers drive both GeoLoc::parse and GeoLoc::to_element, which hand the
 * numbers to parse_number and format_number. parse_number has is_decimal check the form before
 * std::from_chars computes the value.
 */
#include "xmpp/xep/0080_user_location.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "xmpp/element_text.hpp"

namespace xmpp::xep::geoloc {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` (after the sign) is a decimal mantissa with an optional exponent; stores the
// decimal exponent of its leading digit, used when the value is out of a double's range.
bool is_decimal(std::string_view text, long long& magnitude) {
  std::size_t pos = 0;
  std::size_t digits = 0;
  bool point = false;
  long long first_nonzero = -1;  // position of the first non-zero digit, relative to the point
  long long int_digits = 0;
  long long frac_index = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (is_digit(c)) {
      ++digits;
      if (point) {
        --frac_index;
        if (c != '0' && first_nonzero == -1) first_nonzero = frac_index;
      } else {
        ++int_digits;
        if (c != '0' && first_nonzero == -1) first_nonzero = 0;
      }
    } else {
      break;
    }
  }
  // Digits on either side of the point will do: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  long long exponent = 0;
  if (pos < text.size()) {
    if (text[pos] != 'e' && text[pos] != 'E') return false;
    ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size()) return false;
    for (; pos < text.size(); ++pos) {
      if (!is_digit(text[pos])) return false;
      // The exponent stops growing at nine digits at most, so a long one cannot overflow; its
      // remaining digits are still checked.
      if (exponent < 100000000) exponent = exponent * 10 + (text[pos] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Integer digits count from the first non-zero one; fraction digits give negative powers.
  magnitude = (first_nonzero == 0 ? int_digits : first_nonzero) + exponent;
  return true;
}

// The children in field order: the numbers, then the texts.
using Number = std::optional<double> GeoLoc::*;
using Text = std::optional<std::string> GeoLoc::*;
// The order here is the order in which to_element writes the children, and a field without an
// entry is neither read nor written.
constexpr std::array<std::pair<std::string_view, Number>, 4> kNumbers{{
    {"lat", &GeoLoc::lat},
    {"lon", &GeoLoc::lon},
    {"accuracy", &GeoLoc::accuracy},
    {"alt", &GeoLoc::alt},
}};
constexpr std::array<std::pair<std::string_view, Text>, 7> kTexts{{
    {"text", &GeoLoc::text},
    {"building", &GeoLoc::building},
    {"street", &GeoLoc::street},
    {"area", &GeoLoc::area},
    {"locality", &GeoLoc::locality},
    {"region", &GeoLoc::region},
    {"country", &GeoLoc::country},
}};

}  // namespace

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest form that round-trips.
  std::array<char, 400> buffer{};
  // The smallest subnormal takes 326 characters and the largest double 309 digits, so the buffer
  // has room for a sign as well.
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), ec == std::errc() ? end : buffer.data());
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    // The sign comes off here because from_chars takes no plus, and is_decimal then refuses a
    // second sign, as in "+-1".
    body.remove_prefix(1);
  }
  for (std::string_view word : {"inf", "infinity"}) {
    if (base::equals_ignoring_ascii_case(body, word)) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
  }
  if (base::equals_ignoring_ascii_case(body, "nan")) {
    // A sign before nan is accepted and dropped.
    return std::numeric_limits<double>::quiet_NaN();
  }
  long long magnitude = 0;
  // The check has to come before from_chars, which would accept "nan(1)" by itself.
  if (!is_decimal(body, magnitude)) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // On this error from_chars leaves value untouched, so the decimal exponent decides: 1e400
    // gives 1 + 400 = 401 and an infinity, 1e-400 gives 1 - 400 = -399 and zero.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating last keeps the sign of a zero: "-1e-400" becomes -0.
  return negative ? -value : value;
}

std::optional<GeoLoc> GeoLoc::parse(const Element& e) {
  if (!e.is("geoloc", kNs) || element_text::has_stray_text(e)) return std::nullopt;
  GeoLoc g;
  for (const auto& child : e.children()) {
    // A child of another namespace is skipped before its name is compared, so a foreign lat is not
    // taken for a duplicate.
    if (child.ns() != kNs) continue;
    for (const auto& [name, field] : kNumbers) {
      if (child.name() != name) continue;
      auto value = parse_number(child.text());
      if ((g.*field).has_value() || !value) return std::nullopt;
      g.*field = *value;
    }
    for (const auto& [name, field] : kTexts) {
      if (child.name() != name) continue;
      if ((g.*field).has_value()) return std::nullopt;
      // An empty text still sets the field, so a second such child is a duplicate and to_element
      // writes the empty one back.
      g.*field = child.text();
    }
  }
  return g;
}

Element GeoLoc::to_element() const {
  Element out("geoloc", std::string(kNs));
  for (const auto& [name, field] : kNumbers) {
    if (auto value = this->*field) {
      out.append(Element(std::string(name), std::string(kNs)).append_text(format_number(*value)));
    }
  }
  for (const auto& [name, field] : kTexts) {
    if (const auto& value = this->*field) {
      out.append(Element(std::string(name), std::string(kNs)).append_text(*value));
    }
  }
  return out;
}

}  // namespace xmpp::xep::geoloc
