/*
 * Builds short labels from times, rates and contact states. Chat sections compare calendar day
 * numbers in the process's time zone, not spans of seconds, and come back as bare keys such as
 * "d5". The other labels go through gettext_fmt, with status labels passing a saturated time
 * difference to compact_duration.
 */
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/core.h>

#include "tessarin_core/format.hpp"
#include "tessarin_core/i18n.hpp"

namespace tessarin_core::format {
namespace {

using i18n::gettext_fmt;

std::optional<std::tm> local_time(std::int64_t t) {
  const auto time = static_cast<std::time_t>(t);
  std::tm local{};
  // The cast back detects a time_t too narrow for t; localtime_r returns null when the year does
  // not fit tm_year.
  if (static_cast<std::int64_t>(time) != t || !localtime_r(&time, &local)) return std::nullopt;
  return local;
}

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count towards the previous year, which puts the leap day last. 2024-03-10
  // gives era 5, year_of_era 24, day_of_year 9 and day_of_era 8775, so 730485 + 8775 - 719468 =
  // 19792.
  year -= month <= 2;
  // Subtracting 399 makes the truncating division round down for negative years, keeping
  // year_of_era within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::int64_t local_day(const std::tm& tm) {
  return days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900,
                         static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

// Rounded half away from zero, saturated to the 64-bit range; not-a-number counts as 0.
std::int64_t rounded(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // This is 2^63 as a double; casting it or anything larger would be undefined behaviour.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t elapsed(std::int64_t now, std::int64_t since) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(now, since, &result)) {
    // Overflow needs operands of opposite sign, so the sign of since tells which end was passed.
    return since < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

}  // namespace

std::string chat_list_section(bool pinned, std::int64_t t, std::int64_t now) {
  if (pinned) return "pinned";
  const auto then = t > 0 ? local_time(t) : std::nullopt;
  if (!then) return "never";
  const auto today = local_time(now);
  if (!today) return "today";
  const std::int64_t days = local_day(*today) - local_day(*then);
  if (days < 1) return "today";
  if (days == 1) return "yesterday";
  // Stops at 6 because 7 days back is today's weekday again. Tested before the year, so 30
  // December seen on 2 January still gets a weekday.
  if (days <= 6) return fmt::format("d{}", then->tm_wday);
  if (then->tm_year == today->tm_year) return fmt::format("m{}", then->tm_mon);
  return fmt::format("y{}", static_cast<std::int64_t>(then->tm_year) + 1900);
}

std::string room_activity_label(double messages_per_hour) {
  if (messages_per_hour >= 1.5) {
    return gettext_fmt("\u2248%1 messages / hour", {std::to_string(rounded(messages_per_hour))});
  }
  // A rate of 1.49 gives 35.76, shown as 36. Not-a-number fails the comparison above and ends here
  // as 0.
  const std::int64_t per_day = rounded(messages_per_hour * 24);
  if (per_day == 0) return gettext_fmt("<1 message / day");
  return gettext_fmt("\u2248%1 messages / day", {std::to_string(per_day)});
}

std::string contact_status_label(models::ContactStatus status, std::int64_t now) {
  if (const auto* offline = std::get_if<models::ContactStatus::Offline>(&status.value)) {
    if (offline->last_seen) {
      return gettext_fmt("Offline for %1", {compact_duration(elapsed(now, *offline->last_seen))});
    }
    return gettext_fmt("Offline");
  }
  const auto& available = std::get<models::ContactStatus::Available>(status.value);
  if (available.idle_since) {
    return gettext_fmt("Idle %1", {compact_duration(elapsed(now, *available.idle_since))});
  }
  switch (available.status) {
    case enums::PresenceStatus::Away:
    case enums::PresenceStatus::Xa:
      return gettext_fmt("Away");
    case enums::PresenceStatus::Dnd:
      return gettext_fmt("Busy");
    default:
      return gettext_fmt("Online");
  }
}

// Division drops the remainder, so 3599 seconds is "59m"; negative spans fall into the first case.
std::string compact_duration(std::int64_t seconds) {
  if (seconds < 60) return gettext_fmt("<1m");
  if (seconds < 3600) return gettext_fmt("%1m", {std::to_string(seconds / 60)});
  if (seconds < 86400) return gettext_fmt("%1h", {std::to_string(seconds / 3600)});
  return gettext_fmt("%1d", {std::to_string(seconds / 86400)});
}

}  // namespace tessarin_core::format
