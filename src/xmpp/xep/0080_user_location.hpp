#pragma once

// XEP-0080: User Location (namespace http://jabber.org/protocol/geoloc): the <geoloc/> element
// in the subset this client knows (coordinates, accuracy, altitude and six address parts with
// a free text), and the strict decimal number syntax of its coordinates.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::geoloc {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/geoloc";

// A coordinate: optional sign, then inf, infinity or nan in any case, or decimal digits with
// at most one point and an optional exponent; no white space. A magnitude beyond a double is
// an infinity, one below the smallest subnormal a zero of the same sign.
std::optional<double> parse_number(std::string_view text);
// A coordinate as written: the shortest decimal form that reads back as the same double, in
// positional notation without exponent (45, -0, 52.550000000000004); "NaN", "inf", "-inf".
std::string format_number(double value);

struct GeoLoc {
  std::optional<double> lat, lon, accuracy, alt;
  std::optional<std::string> text, building, street, area, locality, region, country;

  // Reads the element: nothing for another element, text directly inside, a known child given
  // twice, or a number child that is no number. Unknown children are passed over.
  static std::optional<GeoLoc> parse(const Element& e);
  // <geoloc/> with each present field as a child, in field order; numbers by format_number.
  Element to_element() const;

  bool operator==(const GeoLoc&) const = default;
};

}  // namespace xmpp::xep::geoloc
