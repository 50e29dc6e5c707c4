#include "tessarin_core/format/local_minutes.hpp"

#include <limits>

#include "tessarin_core/format.hpp"

namespace tessarin_core::format {
namespace {

// The local time of `t`; false when it is outside what the C library can convert.
bool local_fields_of(std::int64_t t, std::tm& local) {
  const auto time = static_cast<std::time_t>(t);
  return static_cast<std::int64_t>(time) == t && localtime_r(&time, &local) != nullptr;
}

}  // namespace

std::string hours_minutes(const std::tm& time) {
  // Written by hand: every message row read back builds one.
  const char hm[] = {
      static_cast<char>('0' + time.tm_hour / 10), static_cast<char>('0' + time.tm_hour % 10), ':',
      static_cast<char>('0' + time.tm_min / 10), static_cast<char>('0' + time.tm_min % 10)};
  return std::string(hm, sizeof hm);
}

const std::string& LocalMinutes::at(std::int64_t t) {
  if (t >= known_first_ && t <= known_last_) return text_;
  // A second time in the minute checks the minute's end on its side, once: at one offset from
  // UTC the local clock runs with the times, so that end and the looked-up time enclose only
  // times that show their minute (no time zone changes its offset twice within a minute).
  if (t >= minute_first_ && t < known_first_ && shows_same_minute(minute_first_)) {
    known_first_ = minute_first_;
    return text_;
  }
  if (t > known_last_ && t <= minute_last_ && shows_same_minute(minute_last_)) {
    known_last_ = minute_last_;
    return text_;
  }
  look_up(t);
  return text_;
}

void LocalMinutes::look_up(std::int64_t t) {
  known_first_ = t;
  known_last_ = t;
  minute_first_ = 1;
  minute_last_ = 0;
  std::tm local{};
  if (!local_fields_of(t, local)) {
    text_ = local_hm(t);
    return;
  }
  text_ = hours_minutes(local);
  hour_ = local.tm_hour;
  minute_ = local.tm_min;
  offset_ = local.tm_gmtoff;
  if (t > std::numeric_limits<std::int64_t>::max() - 60) return;
  minute_first_ = t - local.tm_sec;
  minute_last_ = minute_first_ + 59;
}

bool LocalMinutes::shows_same_minute(std::int64_t end) const {
  std::tm local{};
  return local_fields_of(end, local) && local.tm_gmtoff == offset_ && local.tm_hour == hour_ &&
         local.tm_min == minute_;
}

}  // namespace tessarin_core::format
