/*
 * Checks the layout of the built URL and the refusal of other schemes.
 */
#include "xmpp/xep/0454_omemo_media_sharing.hpp"

#include <gtest/gtest.h>

namespace {

using xmpp::xep::omemo_media::build_aesgcm_url;

TEST(OmemoMediaSharing, AesgcmUrl) {
  // IV and key use different fill bytes, so swapping them would show; 12 and 32 bytes give 24 + 64
  // digits.
  const std::string iv(12, '\x01');
  const std::string key(32, '\xab');
  auto url = build_aesgcm_url("https://h.example/f.jpg#old", iv, key);
  ASSERT_TRUE(url.has_value());
  std::string hex;
  for (int i = 0; i < 12; ++i) hex += "01";
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(*url, "aesgcm://h.example/f.jpg#" + hex);  // 88 digits, the IV first
  // Empty IV and key still leave the '#'.
  EXPECT_EQ(build_aesgcm_url("http://h/f", "", "")->substr(0, 13), "aesgcm://h/f#");
  auto refused = build_aesgcm_url("file:///etc/passwd", iv, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "upload GET url is not http(s): file:///etc/passwd");
  // The scheme comparison is case-sensitive.
  EXPECT_FALSE(build_aesgcm_url("HTTPS://h/f", iv, key).has_value());
}

}  // namespace
