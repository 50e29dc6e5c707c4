/*
 * Works out the time zone from TZ, the system's settings and a fixed fallback, and looks up its
 * country and coordinates in the zone tables. zone_candidates gives the names in order;
 * first_row_match looks each one up with zone_row and hands the row to country_of or location_of,
 * which may refuse it so that the search goes on. The last three functions keep their first answer
 * in function-local statics, so they do not see a later change of TZ or of the tables.
 */
#include "tessarin_core/timezone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"
#include "tessarin_core/runtime_fs.hpp"

namespace tessarin_core::timezone {

namespace {

const std::filesystem::path kTables[] = {"/usr/share/zoneinfo/zone.tab",
                                         "/usr/share/zoneinfo/zone1970.tab"};

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls `visit` with the row of each candidate, table by table, until it gives a value.
template <class T, class Visit>
std::optional<T> first_row_match(std::span<const std::string> candidates,
                                 std::span<const std::filesystem::path> tables, Visit visit) {
  // The tables are read once, before the search; one that is missing or not valid UTF-8 becomes an
  // empty optional, which the loop below skips.
  std::vector<std::optional<std::string>> texts;
  for (const auto& table : tables) {
    auto content = runtime_fs::read_file_if_exists(table);
    bool readable = content && *content && base::is_valid_utf8(**content);
    texts.push_back(readable ? std::move(**content) : std::optional<std::string>());
  }
  // The order of candidates outweighs the order of tables: the second name is tried only after
  // every table has failed for the first.
  for (const auto& candidate : candidates) {
    for (const auto& text : texts) {
      if (!text) continue;
      auto row = zone_row(*text, candidate);
      if (!row) continue;
      // zone_row gives just the first matching row of a table, so a refused row moves the search
      // on to the next table.
      if (auto value = visit(*row)) return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> country_of(const ZoneRow& row) {
  std::string_view codes = row.country_codes;
  // The field may list several codes, of which the first counts: "DE,CH" gives "DE".
  auto code = base::trim_white_space(codes.substr(0, codes.find(',')));
  if (code.size() != 2 || !is_ascii_letter(code[0]) || !is_ascii_letter(code[1])) {
    return std::nullopt;
  }
  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::optional<Coordinates> location_of(const ZoneRow& row) {
  std::string_view text = row.coordinates;
  if (text.empty()) return std::nullopt;
  // Starting at 1 passes over the latitude's own sign: "+5230+01322" splits at index 5 into
  // "+5230" and "+01322".
  auto split = text.find_first_of("+-", 1);
  if (split == std::string_view::npos) return std::nullopt;
  auto latitude = parse_degrees(text.substr(0, split), 2);
  auto longitude = parse_degrees(text.substr(split), 3);
  // parse_degrees checks only the form, so the range is checked here: "+9100" parses as 91 and is
  // refused.
  if (!latitude || !longitude || std::abs(*latitude) > 90 || std::abs(*longitude) > 180) {
    return std::nullopt;
  }
  return Coordinates{*latitude, *longitude};
}

// The zone named by a path into the time-zone database.
std::optional<std::string> zone_from_database_path(std::string_view target) {
  constexpr std::string_view kMarker = "zoneinfo/";
  auto at = target.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view zone = target.substr(at + kMarker.size());
  // Both prefixes are dropped because the tables list plain names: "posix/Europe/Berlin" becomes
  // "Europe/Berlin".
  for (std::string_view variant : {"posix/", "right/"}) {
    if (zone.starts_with(variant)) zone.remove_prefix(variant.size());
  }
  if (zone.empty()) return std::nullopt;
  return std::string(zone);
}

}  // namespace

std::optional<std::string> system_zone() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  // When /etc/localtime is a regular file or missing, read_symlink sets ec and /etc/timezone is
  // tried instead.
  if (!ec) {
    if (auto zone = zone_from_database_path(target.native())) return zone;
  }
  auto content = runtime_fs::read_file_if_exists("/etc/timezone");
  if (content && *content) {
    auto zone = base::trim_white_space(**content);
    if (!zone.empty() && base::is_valid_utf8(zone)) return std::string(zone);
  }
  return std::nullopt;
}

std::vector<std::string> zone_candidates() {
  std::vector<std::string> candidates;
  auto add = [&](std::string zone) {
    if (std::ranges::find(candidates, zone) == candidates.end()) {
      candidates.push_back(std::move(zone));
    }
  };
  if (const char* tz = std::getenv("TZ"); tz && base::is_valid_utf8(tz)) {
    std::string_view value = base::trim_white_space(tz);
    while (value.starts_with(':')) value.remove_prefix(1);
    // A value without a slash, such as "CET-1CEST", is passed over.
    if (value.find('/') != std::string_view::npos) add(std::string(value));
  }
  if (auto zone = system_zone()) add(std::move(*zone));
  // Keeps the list from being empty, which zone_id relies on when it calls front().
  add("Etc/UTC");
  return candidates;
}

std::optional<ZoneRow> zone_row(std::string_view table, std::string_view zone) {
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // The row is taken off the table before any check, so each continue below moves on to the next
    // row.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    std::string_view fields[3];
    std::size_t count = 0;
    // A row with fewer than two tabs leaves with count below 3 and is skipped; text after the
    // third field is not looked at.
    while (count < 3) {
      auto tab = line.find('\t');
      fields[count++] = line.substr(0, tab);
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (count < 3 || fields[2] != zone) continue;
    return ZoneRow{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
  }
  return std::nullopt;
}

std::optional<double> parse_degrees(std::string_view text, std::size_t degree_digits) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const double sign = text[0] == '-' ? -1.0 : 1.0;
  std::string_view digits = text.substr(1);
  if (!std::ranges::all_of(digits, is_ascii_digit)) return std::nullopt;
  // Must come before the substr below, which throws when its start lies past the end.
  if (digits.size() < degree_digits) return std::nullopt;
  std::string_view rest = digits.substr(degree_digits);
  if (rest.size() != 2 && rest.size() != 4) return std::nullopt;
  auto number = [](std::string_view d) {
    double value = 0;
    for (char c : d) value = value * 10 + (c - '0');
    return value;
  };
  double degrees = number(digits.substr(0, degree_digits));
  double minutes = number(rest.substr(0, 2));
  double seconds = rest.size() == 4 ? number(rest.substr(2)) : 0.0;
  // The sign applies to the whole sum: "-3352" with two degree digits is -(33 + 52/60), about
  // -33.87, and not -33 + 52/60.
  return sign * (degrees + minutes / 60.0 + seconds / 3600.0);
}

std::optional<std::string> find_country_code(std::span<const std::string> candidates,
                                             std::span<const std::filesystem::path> tables) {
  return first_row_match<std::string>(candidates, tables, country_of);
}

std::optional<Coordinates> find_location(std::span<const std::string> candidates,
                                         std::span<const std::filesystem::path> tables) {
  return first_row_match<Coordinates>(candidates, tables, location_of);
}

std::optional<std::string> zone_id() {
  static const std::optional<std::string> cached = zone_candidates().front();
  return cached;
}

std::optional<std::string> zone_country_code() {
  // The temporary candidate list lives until the end of this statement, so the span over it stays
  // valid during the search.
  static const std::optional<std::string> cached = find_country_code(zone_candidates(), kTables);
  return cached;
}

std::optional<Coordinates> zone_location() {
  static const std::optional<Coordinates> cached = find_location(zone_candidates(), kTables);
  return cached;
}

}  // namespace tessarin_core::timezone
