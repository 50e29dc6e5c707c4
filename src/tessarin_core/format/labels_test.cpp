/*
 * Checks the label functions with tables of inputs and expected strings, mostly placed on either
 * side of a threshold. Each test passes a fixed current time where one is needed, so results do
 * not depend on the clock. Tests of calendar days also pin the time zone, since the same timestamp
 * can fall on different dates in different zones.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "tessarin_core/format.hpp"
#include "tessarin_core/test_support.hpp"

namespace {

namespace format = tessarin_core::format;
namespace models = tessarin_core::models;
using tessarin_core::enums::PresenceStatus;

// Sets the process's time zone for one test and puts the previous one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone)
      : env_(std::make_unique<tessarin_core::test_support::ScopedEnv>()) {
    env_->set("TZ", zone);
    // localtime_r need not read TZ again by itself, so the change is applied explicitly.
    tzset();
  }
  ~TimeZone() {
    // The variable has to be restored before tzset reads it. Left to ordinary member destruction,
    // env_ would go only after this body, and the test's zone would stay in effect.
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<tessarin_core::test_support::ScopedEnv> env_;
};

TEST(Labels, CompactDuration) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-5, "<1m"},  {0, "<1m"},     {59, "<1m"},   {60, "1m"},      {3599, "59m"},
      {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {864000, "10d"},
  };
  for (const auto& [seconds, label] : cases) {
    EXPECT_EQ(format::compact_duration(seconds), label) << seconds;
  }
}

TEST(Labels, RoomActivity) {
  // 1.49 is just under the hourly threshold and becomes 35.76 a day; 0.02 becomes 0.48, which
  // rounds to 0. The huge rate shows saturation at the largest 64-bit value.
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "\u22482 messages / hour"},  {2.49, "\u22482 messages / hour"},
      {1.49, "\u224836 messages / day"}, {0.02, "<1 message / day"},
      {0.0, "<1 message / day"},         {1e300, "\u22489223372036854775807 messages / hour"},
  };
  for (const auto& [rate, label] : cases) EXPECT_EQ(format::room_activity_label(rate), label);
}

TEST(Labels, ContactStatus) {
  using Available = models::ContactStatus::Available;
  using Offline = models::ContactStatus::Offline;
  const std::int64_t now = 1'700'000'000;
  const std::pair<models::ContactStatus, std::string_view> cases[] = {
      {{Available{PresenceStatus::Online}}, "Online"},
      {{Available{PresenceStatus::Unknown}}, "Online"},
      {{Available{PresenceStatus::Away}}, "Away"},
      {{Available{PresenceStatus::Xa}}, "Away"},
      {{Available{PresenceStatus::Dnd}}, "Busy"},
      // Idle wins over away or busy.
      {{Available{PresenceStatus::Dnd, now - 7200, "in a meeting"}}, "Idle 2h"},
      {{Offline{}}, "Offline"},
      {{Offline{now - 90}}, "Offline for 1m"},
      {{Offline{now + 90}}, "Offline for <1m"},
  };
  for (const auto& [status, label] : cases) {
    EXPECT_EQ(format::contact_status_label(status, now), label);
  }
}

TEST(Labels, ChatListSectionsAcrossMidnight) {
  // Must be a named local: a temporary would put the old zone back at the end of this statement.
  const TimeZone zone("Europe/Vienna");
  // Sunday 2024-03-10 00:01 local (UTC+1).
  const std::int64_t now = 1710025260;
  // Sixty days back is 10 January and eighty is 21 December, so the last two rows straddle the
  // change from month to year keys.
  const std::pair<std::pair<bool, std::int64_t>, std::string_view> cases[] = {
      {{true, 0}, "pinned"},
      {{false, 0}, "never"},
      {{false, -5}, "never"},
      {{false, now - 120}, "yesterday"},  // 23:59 the day before
      {{false, now + 3600}, "today"},     // in the future
      {{false, now - 60}, "today"},
      {{false, now - 2 * 86400}, "d5"},   // Friday
      {{false, now - 6 * 86400}, "d1"},   // Monday
      {{false, now - 7 * 86400}, "m2"},   // March
      {{false, now - 60 * 86400}, "m0"},  // January
      {{false, now - 80 * 86400}, "y2023"},
  };
  for (const auto& [input, section] : cases) {
    const auto& [pinned, t] = input;
    EXPECT_EQ(format::chat_list_section(pinned, t, now), section) << t;
  }
}

TEST(Labels, DaysCountedInLocalDatesOverADaylightSavingChange) {
  const TimeZone zone("Europe/Vienna");
  // Monday 2024-04-01 00:30 local (UTC+2). Sunday had 23 hours, so 24 hours back is Saturday
  // 23:30 (UTC+1), two calendar days back.
  const std::int64_t now = 1711924200;
  // 23 hours back is Sunday 00:30, one date earlier. Dividing elapsed seconds by 86400 would give
  // 0 here and 1 for the next case, instead of 1 and 2.
  EXPECT_EQ(format::chat_list_section(false, now - 23 * 3600, now), "yesterday");
  EXPECT_EQ(format::chat_list_section(false, now - 24 * 3600, now), "d6");
  EXPECT_EQ(format::local_hm(now), "00:30");
  EXPECT_EQ(format::local_hm(now - 24 * 3600), "23:30");
}

}  // namespace
