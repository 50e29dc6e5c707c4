/*
 * Converts between DateTime text and Unix seconds by its own calendar arithmetic, without the
 * local time zone. parse_unix_seconds moves one position through the text with read_digits and
 * expect, checks the ranges and then calls days_from_civil. format_utc goes the other way through
 * civil_from_days, and format_utc_fraction inserts a fraction into its result.
 */
#include "xmpp/xep/0082_datetime.hpp"

#include <cstdio>

namespace xmpp::xep::datetime {

namespace {

// Reads exactly `digits` ASCII digits at `pos`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t digits) {
  // pos must not exceed the size, or the unsigned difference would wrap round.
  if (text.size() - pos < digits) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  // pos stays put on a mismatch, which lets the caller probe for an optional '.' or 'Z'.
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day comes last and the month lengths follow one
  // formula.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before the month n months after March: May has n = 2,
  // giving 61, which is 31 + 30.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 lie between 0000-03-01 and 1970-01-01. For the latter
  // date, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first leaves years of 365 days to divide by; the last term keeps day
  // 146096 in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::optional<std::string> format_utc(std::int64_t unix_seconds, UtcDesignator designator) {
  // Years 0000 to 9999.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  if (unix_seconds < kFirst || unix_seconds > kLast) return std::nullopt;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division truncates towards zero, so times before 1970 need a step down: -1 becomes day -1 with
  // 86399 seconds, 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld%s",
                static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                designator == UtcDesignator::Z ? "Z" : "+00:00");
  return std::string(buffer);
}

std::optional<std::string> format_utc_fraction(std::int64_t unix_seconds, std::uint32_t nanoseconds,
                                               UtcDesignator designator) {
  auto whole = format_utc(unix_seconds, designator);
  if (!whole || nanoseconds == 0 || nanoseconds >= 1000000000) return whole;
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09u", static_cast<unsigned>(nanoseconds));
  std::string_view fraction(digits);
  // The point counts, so 4 characters are the minimum: 500000000 ends as ".500", 1500000 as
  // ".001500".
  while (fraction.size() > 4 && fraction.substr(fraction.size() - 3) == "000") {
    fraction.remove_suffix(3);
  }
  const std::size_t designator_len = designator == UtcDesignator::Z ? 1 : 6;
  whole->insert(whole->size() - designator_len, fraction);
  return whole;
}

std::optional<std::int64_t> parse_unix_seconds(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day || !expect(text, pos, 'T')) return std::nullopt;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;
  if (expect(text, pos, '.')) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (!expect(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos++] == '-' ? -1 : 1;
    auto oh = read_digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = read_digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (pos != text.size()) return std::nullopt;
  // The month is tested before days_in_month uses it as an index. Second 60, a leap second, is let
  // through, and 23:59:60 gives the same value as the midnight that follows.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted because local time is ahead of UTC by it: 12:00:00+02:00 is 10:00:00
  // UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
}

}  // namespace xmpp::xep::datetime
