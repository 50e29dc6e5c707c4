#pragma once

// The device's time zone: its identifier, its country and the coordinates of its principal
// place, from the TZ variable, the system's configured zone and the zone tables of the
// time-zone database. Each answer is worked out once per process, on first use.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin_core::timezone {

struct Coordinates {
  double latitude;   // degrees, north positive
  double longitude;  // degrees, east positive
  bool operator==(const Coordinates&) const = default;
};

// The first zone candidate (never empty: "Etc/UTC" is always one).
std::optional<std::string> zone_id();
// The two-letter country code, in upper case, of the first candidate a table knows.
std::optional<std::string> zone_country_code();
// The coordinates of the first candidate a table gives valid coordinates for.
std::optional<Coordinates> zone_location();

// The identifiers to try, in order and without repeats: the TZ variable (trimmed, leading ":"
// removed, taken only when it holds a "/"), the system's configured zone, then "Etc/UTC".
std::vector<std::string> zone_candidates();
// The zone the system's local time is set to, as the /etc/localtime link or /etc/timezone names
// it.
std::optional<std::string> system_zone();

// The first three fields of a zone table row.
struct ZoneRow {
  std::string country_codes;
  std::string coordinates;
  std::string zone;
  bool operator==(const ZoneRow&) const = default;
};

// The first non-comment row of the table text whose third tab-separated field is the zone.
std::optional<ZoneRow> zone_row(std::string_view table, std::string_view zone);

// An ISO 6709 coordinate: a sign, `degree_digits` digits of degrees (2 for a latitude, 3 for a
// longitude), then two of minutes and optionally two of seconds.
std::optional<double> parse_degrees(std::string_view text, std::size_t degree_digits);

// The searches behind zone_country_code and zone_location, over the given tables in order
// (zone.tab, then zone1970.tab); tables that cannot be read are skipped.
std::optional<std::string> find_country_code(std::span<const std::string> candidates,
                                             std::span<const std::filesystem::path> tables);
std::optional<Coordinates> find_location(std::span<const std::string> candidates,
                                         std::span<const std::filesystem::path> tables);

}  // namespace tessarin_core::timezone
