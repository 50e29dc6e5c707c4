/*
 * Checks decoding of mixed-case and empty text, and its refusals.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace {
namespace hex_test {

TEST(HexTest, DecodesEitherCaseAndRejectsTheRest) {
  EXPECT_EQ(base::hex::decode("0aFF10"), (std::vector<std::uint8_t>{0x0a, 0xff, 0x10}));
  EXPECT_EQ(base::hex::decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base::hex::decode("abc"), std::nullopt);
  // The length is even here, so it is the digit check that refuses.
  EXPECT_EQ(base::hex::decode("0g"), std::nullopt);
  EXPECT_EQ(base::hex::decode(" 0a"), std::nullopt);
}

}  // namespace hex_test
}  // namespace
