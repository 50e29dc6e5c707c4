/*
 * Checks the ids and the clock conversions, with fixed clock readings where an exact result is
 * needed and the real clock elsewhere. The helpers split_id and number take an id apart, so that
 * its counter and nanoseconds can be compared as integers.
 */
#include "tessarin_core/time.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
namespace time_test {

using namespace std::chrono;
using namespace tessarin_core::time;

// The three parts of an id: prefix, nanoseconds, counter.
std::vector<std::string> split_id(const std::string& id) {
  // Searching from the right keeps hyphens in the prefix: "a-b-5-0" gives "a-b", "5" and "0".
  auto second = id.rfind('-');
  auto first = id.rfind('-', second - 1);
  return {id.substr(0, first), id.substr(first + 1, second - first - 1), id.substr(second + 1)};
}

std::uint64_t number(const std::string& digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  EXPECT_EQ(ec, std::errc());
  // Parsing must reach the end of the text, so "12x" fails although it starts with a number.
  EXPECT_EQ(end, digits.data() + digits.size()) << digits;
  return value;
}

TEST(Time, UniqueIdsCountAndCarryTheTime) {
  auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  auto a = split_id(unique_id("edit"));
  auto b = split_id(unique_id(""));
  EXPECT_EQ(a[0], "edit");
  EXPECT_EQ(b[0], "");
  // Holds only while nothing else in the process takes an id between the two calls, as they share
  // one counter.
  EXPECT_EQ(number(b[2]), number(a[2]) + 1);
  EXPECT_GE(number(a[1]), static_cast<std::uint64_t>(before));
  EXPECT_NE(a[1].front(), '0');
  EXPECT_TRUE(unique_id("").starts_with("-"));
  // The prefix is kept exactly, hyphens included.
  EXPECT_TRUE(unique_id("a-b").starts_with("a-b-"));
}

TEST(Time, ClockBeforeTheEpochGivesZero) {
  auto before_epoch = system_clock::time_point(-hours(24));
  EXPECT_EQ(unix_seconds(before_epoch), 0);
  EXPECT_EQ(unix_millis(before_epoch), 0);
  auto id = split_id(unique_id_at("x", before_epoch));
  EXPECT_EQ(id[0], "x");
  EXPECT_EQ(id[1], "0");
}

TEST(Time, TruncatesToWholeUnits) {
  // Rounding would give 124 milliseconds here; truncation gives 123.
  auto t = system_clock::time_point(seconds(1700000000) + nanoseconds(123'999'999));
  EXPECT_EQ(unix_seconds(t), 1700000000);
  EXPECT_EQ(unix_millis(t), 1700000000123);
  EXPECT_EQ(split_id(unique_id_at("p", t))[1], "1700000000123999999");
  auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now_unix() - now), 2);
  EXPECT_LE(std::abs(now_unix_millis() / 1000 - now), 2);
}

}  // namespace time_test
}  // namespace
