/*
 * Checks the candidate list, the row lookup and the degree parser, then the two table searches
 * over files written to a temporary directory, and last the cached functions on the running
 * system. What depends on the machine is compared with system_zone or checked only loosely, since
 * a zone, country or location may be missing there.
 */
#include "tessarin_core/timezone.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/test_support.hpp"

namespace tz = tessarin_core::timezone;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;
using tz::Coordinates;
using tz::ZoneRow;

namespace {
namespace timezone_test {

TEST(ZoneCandidates, FromTzTheSystemAndUtc) {
  ScopedEnv env;
  // system_zone does not read TZ, so this value stays right while the test changes the variable.
  const auto system = tz::system_zone();

  env.set("TZ", " ::Europe/Berlin \t");
  auto candidates = tz::zone_candidates();
  EXPECT_EQ(candidates.front(), "Europe/Berlin");
  EXPECT_EQ(candidates.back(), "Etc/UTC");

  env.set("TZ", "UTC");  // no "/": not a candidate
  candidates = tz::zone_candidates();
  EXPECT_EQ(candidates.front(), system.value_or("Etc/UTC"));

  // A TZ equal to the system zone, or to Etc/UTC, stands once.
  env.set("TZ", system.value_or("Etc/UTC"));
  candidates = tz::zone_candidates();
  EXPECT_EQ(std::ranges::count(candidates, candidates.front()), 1);
  // With a system zone such as "Europe/Berlin", TZ and the system give one entry and "Etc/UTC" the
  // second; otherwise all of them fall together into one.
  EXPECT_EQ(candidates.size(), system && *system != "Etc/UTC" ? 2u : 1u);
}

TEST(ZoneTable, FindsRows) {
  // The comment line has the Berlin zone as its third field, so it would match if "#" lines were
  // not skipped. The last row has no line end and must still be found.
  const std::string table =
      "# comment\tx\tEurope/Berlin\r\n"
      "DE\t+5230+01322\tEurope/Berlin\tmost of Germany\r\n"
      "XX\tshort row\n"
      "AU\t-3352+15113\tAustralia/Sydney";
  EXPECT_EQ(tz::zone_row(table, "Europe/Berlin"), (ZoneRow{"DE", "+5230+01322", "Europe/Berlin"}));
  EXPECT_EQ(tz::zone_row(table, "Australia/Sydney"),
            (ZoneRow{"AU", "-3352+15113", "Australia/Sydney"}));
  EXPECT_EQ(tz::zone_row(table, "Europe/Paris"), std::nullopt);
  // Zone names are compared exactly, case included.
  EXPECT_EQ(tz::zone_row(table, "europe/berlin"), std::nullopt);
}

TEST(ZoneTable, ParsesDegrees) {
  struct Case {
    std::string text;
    std::size_t digits;
    std::optional<double> degrees;
  };
  // The digit count decides where the minutes start: "+01322" with 3 is 13 degrees 22 minutes,
  // while with 2 it would leave three digits and be refused.
  const Case cases[] = {
      {"+5230", 2, 52.5},
      {"+01322", 3, 13 + 22.0 / 60},
      {"-335200", 2, -(33 + 52.0 / 60)},
      {"+1511300", 3, 151 + 13.0 / 60},
      {"+0775", 2, 7 + 75.0 / 60},  // minutes past 59 are taken as they are
      {"+52", 2, std::nullopt},     // no minutes
      {"+52300", 2, std::nullopt},  // five digits
      {"5230", 2, std::nullopt},    // no sign
      {"+52a0", 2, std::nullopt},
      {"+", 2, std::nullopt},
      {"", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = tz::parse_degrees(c.text, c.digits);
    // Ends the test on a mismatch, so the expected value below is read only when there is one.
    ASSERT_EQ(value.has_value(), c.degrees.has_value()) << c.text;
    if (value) {
      EXPECT_DOUBLE_EQ(*value, *c.degrees) << c.text;
    }
  }
}

TEST(ZoneTable, CountryAndLocationSearch) {
  TempDir dir;
  // The same order as the real tables, so that a bad row in zone.tab can be made good by
  // zone1970.tab.
  const std::filesystem::path tables[] = {dir / "zone.tab", dir / "zone1970.tab"};
  write_text(tables[0],
             "de\t+52300+01322\tEurope/Berlin\n"  // bad latitude: five digits
             "ABC\t+4852+00220\tEurope/Paris\n"   // three letters
             "AU\t-335200+1511300\tAustralia/Sydney\n");
  write_text(tables[1],
             "DE,CH\t+5230+01322\tEurope/Berlin\n"
             "FR,MC\t+4852+00220\tEurope/Paris\n"
             "\t+9100+00000\tEtc/Broken\n");

  auto country = [&](std::vector<std::string> candidates) {
    return tz::find_country_code(candidates, tables);
  };
  auto location = [&](std::vector<std::string> candidates) {
    return tz::find_location(candidates, tables);
  };
  EXPECT_EQ(country({"Europe/Berlin"}), "DE");  // lower case in zone.tab, made upper
  EXPECT_EQ(country({"Europe/Paris"}), "FR");   // ABC refused, zone1970.tab's first code
  EXPECT_EQ(country({"Nowhere/Else", "Australia/Sydney"}), "AU");
  // The row is found, but its empty code field is refused.
  EXPECT_EQ(country({"Etc/Broken"}), std::nullopt);
  EXPECT_EQ(country({"Etc/UTC"}), std::nullopt);

  // zone.tab's Berlin coordinates are bad; zone1970.tab's are used.
  auto berlin = location({"Europe/Berlin"});
  ASSERT_TRUE(berlin);
  EXPECT_DOUBLE_EQ(berlin->latitude, 52.5);
  EXPECT_DOUBLE_EQ(berlin->longitude, 13 + 22.0 / 60);
  // The refused row of the first candidate must not end the search; the second is then found in
  // zone.tab.
  auto sydney = location({"Etc/Broken", "Australia/Sydney"});
  ASSERT_TRUE(sydney);
  EXPECT_DOUBLE_EQ(sydney->latitude, -(33 + 52.0 / 60));
  EXPECT_DOUBLE_EQ(sydney->longitude, 151 + 13.0 / 60);
  EXPECT_EQ(location({"Etc/Broken"}), std::nullopt);  // latitude past 90

  // A table that does not exist gives no value rather than an error.
  const std::filesystem::path missing[] = {dir / "none.tab"};
  EXPECT_EQ(tz::find_country_code(std::vector<std::string>{"Europe/Berlin"}, missing),
            std::nullopt);
}

TEST(ZoneCells, AnswerFromThisSystem) {
  auto id = tz::zone_id();
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(tz::zone_id(), id);  // the same answer on every call
  auto code = tz::zone_country_code();
  // A system without zone tables gives no code, which passes too.
  EXPECT_TRUE(!code || code->size() == 2u);
  auto where = tz::zone_location();
  EXPECT_TRUE(!where || std::abs(where->latitude) <= 90);
}

}  // namespace timezone_test
}  // namespace
