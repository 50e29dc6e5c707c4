/*
 * Checks the proofs of HashedToken against fixed HMAC values, with and without binding data, and
 * the mapping from mechanism names to bindings, including names that must be refused.
 */
#include "xmpp/sasl/hashed_token.hpp"

#include <gtest/gtest.h>

namespace {
namespace hashed_token_test {

using namespace xmpp::sasl;

// Takes two digits at a time, so "e66a" gives the bytes E6 and 6A; an odd last digit is dropped.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(HashedToken, ProvesTheTokenBothWays) {
  HashedToken none("HT-SHA-256-NONE", "juliet", "secret-token:fast-1", "");
  // The explicit length 7 keeps the NUL after "juliet", which a plain literal would lose.
  EXPECT_EQ(none.initial_response(),
            std::string("juliet\0", 7) +
                from_hex("e66a8ce321715b507d13b3b914b3d2883dd71f6cbe9190577080f3cbd35a77d7"));
  EXPECT_TRUE(none.verify_success(
      from_hex("ac8ba839a9632cc2b2079f1ecf80066efa0de65db9a519ab8b3e7716ce3cdbed")));
  // 32 zero bytes have the right length, so this exercises the comparison of contents.
  EXPECT_FALSE(none.verify_success(std::string(32, '\0')));
  EXPECT_FALSE(none.verify_success(std::nullopt));

  HashedToken bound("HT-SHA-256-EXPR", "juliet", "secret-token:fast-1", "EXPORTER-DATA");
  // Skips "juliet" and its NUL to leave the HMAC alone.
  EXPECT_EQ(bound.initial_response().substr(7),
            from_hex("3bd827f47d3f44987fce3ac1bffa5255db780eac7b8101aac5ff80d60fffcb72"));
}

TEST(HashedToken, NamesTheBindingOfEachMechanism) {
  EXPECT_EQ(hashed_token_binding("HT-SHA-256-NONE"),
            std::optional<std::optional<ChannelBinding>>(std::in_place));
  EXPECT_EQ(hashed_token_binding("HT-SHA-256-ENDP"), ChannelBinding::TlsServerEndPoint);
  EXPECT_EQ(hashed_token_binding("HT-SHA-256-UNIQ"), ChannelBinding::TlsUnique);
  EXPECT_EQ(hashed_token_binding("HT-SHA-256-EXPR"), ChannelBinding::TlsExporter);
  EXPECT_EQ(hashed_token_binding("HT-SHA-512-NONE"), std::nullopt);
  EXPECT_EQ(hashed_token_binding("SCRAM-SHA-1"), std::nullopt);
}

}  // namespace hashed_token_test
}  // namespace
