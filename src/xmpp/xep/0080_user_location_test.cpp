/*
 * Checks parse_number against a table of accepted and refused texts; an empty optional in the
 * table means the text must be refused.
 */
#include "xmpp/xep/0080_user_location.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using xmpp::xep::geoloc::parse_number;

TEST(GeolocNumber, StrictDecimalSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"48.2", 48.2},    {"-16.37", -16.37}, {"+5", 5.0},         {"5.", 5.0},  {".5", 0.5},
      {"1E1", 10.0},     {"2e-3", 0.002},    {"-Infinity", -inf}, {"INF", inf}, {"1e400", inf},
      {"-1e-400", -0.0}, {"", {}},           {" 5", {}},          {"5 ", {}},   {"4,5", {}},
      {"1.2.3", {}},     {"0x10", {}},       {"1e", {}},          {".", {}},    {"+-1", {}},
      {"nan(1)", {}},
  };
  for (const auto& c : cases) {
    auto value = parse_number(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(*value, *c.value) << c.text;
      // -0.0 compares equal to 0.0, so only the sign bit shows that "-1e-400" kept its sign.
      EXPECT_EQ(std::signbit(*value), std::signbit(*c.value)) << c.text;
    }
  }
  // NaN equals nothing, itself included, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
}

}  // namespace
