#include "tessarin_proto/geoloc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "xmpp/element_text.hpp"

namespace tessarin_proto::geoloc {

namespace {

using tessarin_core::models::GeoLocation;

constexpr std::size_t kLabelChars = 200;

struct Geoloc {
  std::optional<double> lat, lon, accuracy, alt;
  std::optional<std::string> text, building, street, area, locality, region, country;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool in_range(double lat, double lon) {
  return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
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
      if (exponent < 100000000) exponent = exponent * 10 + (text[pos] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Integer digits count from the first non-zero one; fraction digits give negative powers.
  magnitude = (first_nonzero == 0 ? int_digits : first_nonzero) + exponent;
  return true;
}

std::optional<Geoloc> read(const xmpp::Element& e) {
  if (!e.is("geoloc", kNs) || xmpp::element_text::has_stray_text(e)) return std::nullopt;
  Geoloc g;
  using Number = std::optional<double> Geoloc::*;
  using Text = std::optional<std::string> Geoloc::*;
  static constexpr std::array<std::pair<std::string_view, Number>, 4> kNumbers{{
      {"lat", &Geoloc::lat},
      {"lon", &Geoloc::lon},
      {"accuracy", &Geoloc::accuracy},
      {"alt", &Geoloc::alt},
  }};
  static constexpr std::array<std::pair<std::string_view, Text>, 7> kTexts{{
      {"text", &Geoloc::text},
      {"building", &Geoloc::building},
      {"street", &Geoloc::street},
      {"area", &Geoloc::area},
      {"locality", &Geoloc::locality},
      {"region", &Geoloc::region},
      {"country", &Geoloc::country},
  }};
  for (const auto& child : e.children()) {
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
      g.*field = child.text();
    }
  }
  return g;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::trim_white_space(*text)) : std::string();
}

std::string locality_of(const Geoloc& g) {
  return g.locality ? trimmed(g.locality) : trimmed(g.area);
}

std::string label_of(const Geoloc& g) {
  std::string source = trimmed(g.text);
  if (source.empty()) {
    std::string street_line;
    if (g.street && g.building) {
      street_line = trimmed(g.street) + " " + trimmed(g.building);
    } else {
      street_line = g.street ? trimmed(g.street) : trimmed(g.building);
    }
    std::vector<std::string> kept;
    for (auto part : {street_line, locality_of(g), trimmed(g.region), trimmed(g.country)}) {
      if (part.empty() || std::ranges::find(kept, part) != kept.end()) continue;
      kept.push_back(std::move(part));
    }
    for (const auto& part : kept) {
      if (!source.empty()) source += ", ";
      source += part;
    }
  }
  return std::string(base::prefix_scalars(source, kLabelChars));
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  for (std::string_view word : {"inf", "infinity"}) {
    if (base::equals_ignoring_ascii_case(body, word)) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
  }
  if (base::equals_ignoring_ascii_case(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  long long magnitude = 0;
  if (!is_decimal(body, magnitude)) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<GeoLocation> parse(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    auto g = read(payload);
    if (!g || !g->lat || !g->lon || !in_range(*g->lat, *g->lon)) continue;
    return GeoLocation{.latitude = *g->lat,
                       .longitude = *g->lon,
                       .accuracy = g->accuracy,
                       .altitude = g->alt,
                       .label = label_of(*g),
                       .locality = locality_of(*g),
                       .region = trimmed(g->region),
                       .country = trimmed(g->country)};
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> parse_geo_uri(std::string_view text) {
  if (!text.starts_with("geo:")) return std::nullopt;
  std::string_view rest = text.substr(4);
  rest = rest.substr(0, rest.find(';'));
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view second = rest.substr(comma + 1);
  second = second.substr(0, second.find(','));
  auto lat = parse_number(base::trim_white_space(rest.substr(0, comma)));
  auto lon = parse_number(base::trim_white_space(second));
  if (!lat || !lon || !in_range(*lat, *lon)) return std::nullopt;
  return std::pair{*lat, *lon};
}

}  // namespace tessarin_proto::geoloc
