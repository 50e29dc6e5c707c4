/*
 * Checks the affix rules and the opening of payloads without a store, session or transport. The
 * affix cases run from a table against one fixed context, a stanza from b@x to me@x sent at kSent.
 * The payload cases encrypt their own text with the protocol helpers and hand the resulting key
 * and ciphertext to decrypt_payload, so a refusal there comes from the checks after decryption. No
 * state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"

namespace {
namespace open_test {

using namespace tessarin_crypto::omemo;
using namespace tessarin_crypto::omemo::manager;

constexpr std::int64_t kSent = 1767323045;  // 2026-01-02T03:04:05Z

// The JIDs here are bare, so a row with a resource such as "b@x/phone" shows that only the bare
// part is compared.
SceVerificationContext open_context(bool group = false) {
  SceVerificationContext context;
  context.sender = "b@x";
  context.recipient = "me@x";
  context.send_time = std::chrono::system_clock::from_time_t(kSent);
  context.is_group = group;
  return context;
}

TEST(SceAffixTest, Cases) {
  struct Row {
    std::optional<std::string> from, to, time;
    bool group;
    // Folds the three possible results of verify_sce_affixes into one string, so that a row can
    // name any of them.
    std::string outcome;  // "ok", "mismatch" or the error text
  };
  // Each failing row breaks a single rule, so its error text shows which check refused it. The
  // time rows lie on both sides of the limit: 300 s still passes and 301 s is a mismatch, reported
  // as a value and not as an error.
  const std::vector<Row> rows = {
      {"b@x/phone", "me@x", "2026-01-02T03:09:05Z", false, "ok"},  // 300 s later
      {"b@x", "me@x", "2026-01-02T02:59:05.900Z", false, "ok"},    // 300 s earlier
      {"b@x", "me@x", "2026-01-02T03:09:06Z", false, "mismatch"},  // 301 s
      {"b@x", std::nullopt, std::nullopt, false, "ok"},            // direct, no <to>
      {std::nullopt, std::nullopt, std::nullopt, true,
       "OMEMO 2 group message is missing mandatory SCE <to> affix"},
      {"c@x", "me@x", std::nullopt, false, "SCE <from> affix does not match the stanza sender"},
      {"b@x", "c@x", std::nullopt, false, "SCE <to> affix does not match the stanza recipient"},
      {"@@", std::nullopt, std::nullopt, false, "invalid JID in SCE verification context: @@"},
      {"b@x", "me@x", "yesterday", false, "SCE <time> affix is not a valid XEP-0082 timestamp"},
  };
  for (const auto& row : rows) {
    protocol::ParsedSce sce;
    sce.from = row.from;
    sce.to = row.to;
    sce.time = row.time;
    auto checked = verify_sce_affixes(sce, open_context(row.group));
    const std::string outcome =
        checked ? (*checked ? "mismatch" : "ok") : checked.error().message();
    EXPECT_EQ(outcome, row.outcome) << row.from.value_or("-") << " " << row.time.value_or("-");
  }
  // A publish-subscribe item: its time is never compared, and it needs no <to>.
  protocol::ParsedSce item;
  item.from = "b@x";
  item.time = "2001-01-01T00:00:00Z";
  // The item's year 2001 is far outside the tolerance, so false proves that the time was skipped.
  // value_or(true) makes an error fail the expectation as well.
  EXPECT_EQ(verify_sce_affixes(item, SceVerificationContext::for_pubsub_item("b@x")).value_or(true),
            false);
}

TEST(DecryptPayloadTest, EmptyLegacyAndEnvelopeChecks) {
  // Without a payload the function returns before it looks at the key or the context, so both can
  // be empty here, even for OMEMO 2.
  auto empty = decrypt_payload(true, {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
  EXPECT_FALSE(empty->sender);

  // The byte 0xFF cannot occur in valid UTF-8. The legacy branch replaces it with U+FFFD, whose
  // encoding is EF BF BD, and keeps the text around it.
  const std::string invalid = "ok \xff end";
  auto legacy = protocol::encrypt_body_legacy(
      std::span(reinterpret_cast<const std::uint8_t*>(invalid.data()), invalid.size()));
  ASSERT_TRUE(legacy);
  auto opened = decrypt_payload(false, legacy->key_material.view(), legacy->iv, legacy->payload,
                                std::nullopt);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->body, "ok \xEF\xBF\xBD end");

  // The order matters: the first body becomes the message's main body with its language, and the
  // remaining one lands in extra_bodies.
  std::vector<std::pair<std::string, std::string>> bodies{{"en", "hi"}, {"de", "hallo"}};
  const std::string text =
      protocol::build_sce_content(bodies, "b@x", "me@x", "2026-01-02T03:14:05Z", {}).to_string();
  auto sealed = protocol::encrypt_payload_two(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  const auto key = sealed->key_material.view();
  // Key and ciphertext are good, so decryption and parsing succeed and the refusal is due to the
  // absent context alone.
  auto without = decrypt_payload(true, key, {}, sealed->ciphertext, std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "missing stanza context for SCE verification");
  // The same ciphertext with a matching context opens in full. Its <time> of 03:14:05 is 600 s
  // after 03:04:05, which sets the flag but does not stop the message.
  auto two = decrypt_payload(true, key, {}, sealed->ciphertext, open_context());
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(two->body, "hi");
  EXPECT_EQ(two->body_lang, "en");
  const std::vector<std::pair<std::string, std::string>> further{{"de", "hallo"}};
  EXPECT_EQ(two->extra_bodies, further);
  EXPECT_TRUE(two->sce_time_mismatch);  // 600 s after the stanza

  // Encrypted correctly, so decryption succeeds and the XML parse is the step that fails.
  const std::string not_xml = "<unclosed";
  auto garbage = protocol::encrypt_payload_two(
      std::span(reinterpret_cast<const std::uint8_t*>(not_xml.data()), not_xml.size()));
  auto refused =
      decrypt_payload(true, garbage->key_material.view(), {}, garbage->ciphertext, open_context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "omemo:2 payload is not valid SCE XML");
}

}  // namespace open_test
}  // namespace
