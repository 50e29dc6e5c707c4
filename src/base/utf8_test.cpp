#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, AcceptsAndRefuses) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},              // never valid
      {"ok\x80", false},            // stray continuation
      {"\xE2\x82", false},          // truncated three-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}
