#pragma once

// The local time of day of many nearby times, as local_hm gives it: the times of a history page
// often fall into the same minutes, and the time zone's rules are then looked up twice per
// minute instead of once per time (never more often than local_hm would).

#include <cstdint>
#include <ctime>
#include <string>

namespace tessarin_core::format {

// "HH:MM" of a broken-down time.
std::string hours_minutes(const std::tm& time);

class LocalMinutes {
 public:
  // local_hm(t); valid until the next call.
  const std::string& at(std::int64_t t);

 private:
  // Looks `t` up in the time zone's rules and remembers its minute.
  void look_up(std::int64_t t);
  // Whether `end`, a bound of the last looked-up time's minute, shows the same minute at the same
  // offset from UTC.
  bool shows_same_minute(std::int64_t end) const;

  std::string text_;
  int hour_ = 0;
  int minute_ = 0;
  long offset_ = 0;
  // The times known to show `text_`.
  std::int64_t known_first_ = 1;
  std::int64_t known_last_ = 0;
  // The seconds of the local minute of the last looked-up time, not all known yet.
  std::int64_t minute_first_ = 1;
  std::int64_t minute_last_ = 0;
};

}  // namespace tessarin_core::format
