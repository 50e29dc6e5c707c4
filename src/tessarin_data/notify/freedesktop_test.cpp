/*
 * Pins the exact text that qvariant_qstring and remote_action produce, without any bus involved.
 * The first test compares single strings with fixed Base64 results; the second compares a whole
 * command line whose arguments come from the same encoder.
 */
#include "tessarin_data/notify/freedesktop.hpp"

#include <gtest/gtest.h>

namespace {
namespace freedesktop_test {

namespace freedesktop = tessarin_data::notify::freedesktop;

TEST(QvariantQstring, EncodesQtDataStreamStringsInBase64) {
  // The expected values are literals, not the result of a second encoder, so a change to the byte
  // layout fails here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "AAAACgAAAAAGAGEAYgBj"},
      {"", "AAAACgAAAAAA"},  // 00 00 00 0A 00 00 00 00 00: length 0, not the null marker
      {"\xC3\xA9", "AAAACgAAAAACAOk="},              // é is one UTF-16 unit
      {"\xF0\x9F\x98\x80", "AAAACgAAAAAE2D3eAA=="},  // U+1F600 is a surrogate pair
      {"a\xFF", "AAAACgAAAAAEAGH//Q=="},             // a stray byte becomes U+FFFD
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(freedesktop::qvariant_qstring(text), want);
}

TEST(RemoteAction, NamesTheAdaptorMethodAndEncodedPairs) {
  EXPECT_EQ(freedesktop::remote_action("openNotification", {{"route", "abc"}}),
            "vuzedid-tessarin.vuzedid-tessarin /vuzedid_tessarin/notifications "
            "vuzedid_tessarin.vuzedid_tessarin openNotification " +
                freedesktop::qvariant_qstring("route") + " AAAACgAAAAAGAGEAYgBj");
  // Pairs keep the order given, key before value, with one space between. An empty value still
  // produces its own token, so the positions of later arguments do not shift.
  EXPECT_EQ(freedesktop::remote_action("replyToNotification", {{"route", ""}, {"messageId", "m"}}),
            "vuzedid-tessarin.vuzedid-tessarin /vuzedid_tessarin/notifications "
            "vuzedid_tessarin.vuzedid_tessarin replyToNotification " +
                freedesktop::qvariant_qstring("route") + " AAAACgAAAAAA " +
                freedesktop::qvariant_qstring("messageId") + " " +
                freedesktop::qvariant_qstring("m"));
}

}  // namespace freedesktop_test
}  // namespace
