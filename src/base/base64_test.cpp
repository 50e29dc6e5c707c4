/*
 * Checks both decoders against tables of accepted and refused texts, and the encoder by round
 * trips and fixed results. Inputs of one, two and three bytes cover each padding length, and the
 * bytes fb ff 00 reach the two digits on which the alphabets differ.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace {
namespace base64_test {

TEST(Base64, DecodesCanonicalTextAndRejectsTheRest) {
  // An absent value means the text must be refused; the empty text must instead give an empty
  // string.
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYmFy", std::string("foobar")},
      {"+/8A", std::string("\xfb\xff\x00", 3)},
      {"Zm9", std::nullopt},         // length not a multiple of four
      {"Zm 9v", std::nullopt},       // white space
      {"Zm-v", std::nullopt},        // URL-safe alphabet
      {"Zg=a", std::nullopt},        // padding in the middle
      {"Zh==", std::nullopt},        // padding bits set
      {"Z===", std::nullopt},        // too much padding
      {"Zm9v\nYmFy", std::nullopt},  // line break
  };
  for (const auto& c : cases) EXPECT_EQ(base::base64::decode(c.text), c.bytes) << c.text;
}

TEST(Base64, EncodesWithPadding) {
  // The explicit length 3 keeps the final zero byte, at which a view made from the bare literal
  // would end.
  for (std::string_view bytes :
       {std::string_view(""), std::string_view("f"), std::string_view("fo"),
        std::string_view("foo"), std::string_view("foobar"), std::string_view("\xfb\xff\x00", 3)}) {
    const std::string text = base::base64::encode(bytes);
    EXPECT_EQ(base::base64::decode(text), std::string(bytes)) << text;
  }
  // A round trip would also pass if both directions shared a mistake, so these texts are fixed.
  EXPECT_EQ(base::base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base::base64::encode(std::string_view("\xfb\xff\x00", 3)), "+/8A");
}

// Five characters leave one digit over, six bits, which cannot make a byte.
TEST(Base64, DecodesUrlSafeTextWithoutPadding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"-_8A", std::string("\xfb\xff\x00", 3)},
      {"Zg==", std::nullopt},   // padding
      {"+/8A", std::nullopt},   // standard alphabet
      {"Zm9vY", std::nullopt},  // impossible length
      {"Zh", std::nullopt},     // trailing bits set
      {"Zm 9", std::nullopt},   // white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64::decode_url_unpadded(c.text), c.bytes) << c.text;
  }
}

}  // namespace base64_test
}  // namespace
