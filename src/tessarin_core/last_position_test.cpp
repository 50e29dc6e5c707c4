/*
 * Checks the text form of a position, the parser, the rule for when the file is rewritten, and the
 * functions that use the process's own memory. The storing tests compare the file's exact text
 * after each call, which shows whether a write took place. Each uses a temporary directory.
 */
#include "tessarin_core/last_position.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tessarin_core/test_support.hpp"

namespace lp = tessarin_core::last_position;
using lp::Position;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {
namespace last_position_test {

TEST(LastPosition, FormatsShortestWithoutExponent) {
  EXPECT_EQ(lp::format({52.52, 13.405}), "52.52 13.405\n");
  EXPECT_EQ(lp::format({0, 0}), "0 0\n");
  EXPECT_EQ(lp::format({52, -180}), "52 -180\n");
  EXPECT_EQ(lp::format({0.00001, 1e-7}), "0.00001 0.0000001\n");
  // Values that need many digits show that nothing is lost: 0.1 + 0.2 has to be written as
  // 0.30000000000000004 to come back unchanged.
  for (double v : {52.123456789012345, -33.8666666666666, 0.1 + 0.2}) {
    auto back = lp::parse(lp::format({v, v}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->latitude, v);  // exactly the same double
  }
}

TEST(LastPosition, ParsesTheFirstTwoNumbers) {
  struct Case {
    std::string text;
    std::optional<Position> position;
  };
  // The limits themselves are valid, as 90 and -180 show. "inf" and "nan" are read as numbers and
  // fail only at the range check.
  const Case cases[] = {
      {"52.5 13.4\n", Position{52.5, 13.4}},
      {"  52.5\n\t13.4 7\n8", Position{52.5, 13.4}},  // further pieces ignored
      {"90\xC2\xA0-180", Position{90, -180}},         // no-break space separates too
      {"52.5", std::nullopt},
      {"", std::nullopt},
      {"95 13", std::nullopt},
      {"52 181", std::nullopt},
      {"52 x", std::nullopt},
      {"52,5 13", std::nullopt},
      {"inf 0", std::nullopt},
      {"nan 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lp::parse(c.text), c.position) << c.text;
}

TEST(LastPosition, StoresOnlyValidPositionsThatMoved) {
  TempDir dir;
  // The "cache" directory does not exist yet, so the first store has to create it.
  const auto file = dir / "cache" / "last-position";
  lp::Memory memory;
  EXPECT_EQ(lp::load_from(file), std::nullopt);

  memory.store(file, 52.5, 13.4);
  EXPECT_EQ(read_text(file), "52.5 13.4\n");
  memory.store(file, 52.5005, 13.4005);  // less than 0.001 in both
  EXPECT_EQ(read_text(file), "52.5 13.4\n");
  memory.store(file, 52.502, 13.4);
  EXPECT_EQ(read_text(file), "52.502 13.4\n");

  // Creeping moves add up against the position written, not the one offered last.
  memory.store(file, 52.5026, 13.4);
  // The call before was 0.0006 from the written 52.502 and left the file alone. This one is 0.0012
  // from it, though only 0.0006 from the last offer, so it is written.
  memory.store(file, 52.5032, 13.4);
  EXPECT_EQ(read_text(file), "52.5032 13.4\n");

  const double inf = std::numeric_limits<double>::infinity();
  for (auto [lat, lon] : {std::pair{91.0, 0.0},
                          {0.0, -181.0},
                          {inf, 0.0},
                          {std::numeric_limits<double>::quiet_NaN(), 0.0}}) {
    // Each of these is dropped before the memory or the file is touched.
    memory.store(file, lat, lon);
  }
  EXPECT_EQ(lp::load_from(file), (Position{52.5032, 13.4}));
}

TEST(LastPosition, StartsFromTheFileAndRecoversFromDamage) {
  TempDir dir;
  const auto file = dir / "last-position";
  write_text(file, "10 20\n");
  lp::Memory memory;
  memory.store(file, 10.0005, 20);  // measured against the file's position
  EXPECT_EQ(read_text(file), "10 20\n");

  write_text(file, "garbage");
  // The first Memory already holds a position and would not read the file again. A new one does,
  // finds a single piece that gives no position, and so writes without comparing.
  lp::Memory fresh;
  fresh.store(file, 1, 2);
  EXPECT_EQ(read_text(file), "1 2\n");
}

TEST(LastPosition, ProcessWideFunctionsUseTheCacheDirectory) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", dir.path().string());
  EXPECT_EQ(lp::file_path(), dir / "vuzedid-tessarin" / "last-position");
  // The process-wide Memory outlives this test. A later store in the same process within 0.001
  // degree of this position would write nothing, even with another cache directory set.
  lp::store(-33.5, 151.25);
  EXPECT_EQ(lp::load(), (Position{-33.5, 151.25}));
}

}  // namespace last_position_test
}  // namespace
