#include "tessarin_app/media_download.hpp"

#include <gtest/gtest.h>

namespace {
namespace media_download_test {

using tessarin_app::media_download::parsed_vcard_display_name;

TEST(VcardDisplayName, FormattedNameFirstThenStructuredName) {
  const struct {
    const char* card;
    std::optional<std::string> name;
  } cases[] = {
      {"BEGIN:VCARD\r\nfn;charset=utf-8:Jane Doe\r\nEND:VCARD\r\n", "Jane Doe"},
      {"BEGIN:VCARD\nN:Doe;Jane;;;\nEND:VCARD", "Jane Doe"},
      {"FN:   \nN:Doe\n", "Doe"},
      {"FN:Ja\n ne\n", "Jane"},
      {"FN:Ja\r\n\tne", "Jane"},
      {" orphan\nFN:A\\, B\\nC\\", "A, B\nC\\"},
      {"FNX:no\nNICKNAME:x\n", std::nullopt},
      {"N:;;;;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_vcard_display_name(c.card), c.name) << c.card;
}

}  // namespace media_download_test
}  // namespace
