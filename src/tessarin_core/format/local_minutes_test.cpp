#include "tessarin_core/format/local_minutes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "tessarin_core/format.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace local_minutes_test {

namespace format = tessarin_core::format;

// Times around `at`, visited in the orders a history page and a reader use: forward and back
// second by second, in steps of a few seconds, and in random jumps within a few hours.
std::vector<std::int64_t> times_around(std::int64_t at) {
  std::vector<std::int64_t> times;
  for (std::int64_t t = at - 200; t <= at + 200; ++t) times.push_back(t);
  for (std::int64_t t = at + 200; t >= at - 200; --t) times.push_back(t);
  for (std::int64_t t = at - 4000; t <= at + 4000; t += 7) times.push_back(t);
  for (std::int64_t t = at + 4000; t >= at - 4000; t -= 13) times.push_back(t);
  std::mt19937_64 random(static_cast<std::uint64_t>(at));
  std::uniform_int_distribution<std::int64_t> jump(-10'000, 10'000);
  for (int i = 0; i < 2000; ++i) times.push_back(at + jump(random));
  return times;
}

TEST(LocalMinutes, ShowsWhatLocalHmShowsInEveryZoneAndOrder) {
  struct Case {
    const char* zone;
    // The changes of the zone's offset in 2024, or any time for a zone without changes.
    std::vector<std::int64_t> at;
  };
  const Case cases[] = {
      // Before 1970, at the epoch, and at any time.
      {"UTC0", {-86'400 * 365, 0, 1'700'000'000}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1'711'846'800, 1'729'990'800}},
      // Offsets with seconds: the local minutes do not start at whole UTC minutes.
      {"LMT-0:19:32LST-1:19:32,M3.5.0,M10.5.0/3", {1'711'849'228, 1'729'993'228}},
      // Offsets that change by seconds: a local minute on one side of the change overlaps two
      // on the other.
      {"AMT-0:19:32NET-0:20,M3.5.0,M10.5.0/3", {1'711'849'228, 1'729'996'800}},
      {"MMT0:44:30LRT0:45,M3.5.0,M10.5.0/3", {1'711'853'070, 1'730'000'700}},
      // Half an hour of summer time, and a zone west of UTC.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", {1'712'415'600, 1'728'142'200}},
      {"EST5EDT,M3.2.0,M11.1.0", {1'710'054'000, 1'730'613'600}},
  };
  for (const Case& c : cases) {
    tessarin_core::test_support::ScopedEnv env;
    env.set("TZ", c.zone);
    tzset();
    for (const std::int64_t at : c.at) {
      format::LocalMinutes minutes;
      for (const std::int64_t t : times_around(at)) {
        ASSERT_EQ(minutes.at(t), format::local_hm(t)) << c.zone << " at " << t;
      }
    }
  }
  tzset();
}

TEST(LocalMinutes, TimesOutsideTheConvertibleRangeShowTheEpoch) {
  {
    tessarin_core::test_support::ScopedEnv env;
    env.set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    format::LocalMinutes minutes;
    for (const std::int64_t t :
         {INT64_MAX, INT64_MAX - 30, INT64_MIN, std::int64_t{30}, INT64_MAX, INT64_MAX - 1}) {
      EXPECT_EQ(minutes.at(t), format::local_hm(t)) << t;
    }
  }
  tzset();
}

}  // namespace local_minutes_test
}  // namespace
