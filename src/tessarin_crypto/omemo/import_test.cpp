/*
 * Checks clamp_record_private against hand-built records, where each byte is known, and against
 * records generated by the library, which must come back unchanged.
 */
#include "tessarin_crypto/omemo/import.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessarin_crypto/omemo/session.hpp"

namespace {
namespace import_test {

using tessarin_crypto::omemo::import::clamp_record_private;
using Bytes = std::vector<std::uint8_t>;

// 0x08 <id varint> 0x12 0x21 <33-byte public> 0x1A 0x20 <32-byte private>.
Bytes prekey_layout(Bytes id_varint, std::uint8_t first_private, std::uint8_t last_private) {
  // Only the id bytes and the two ends of the private key vary, since clamping touches just those
  // ends. A one-byte id gives 1 + 1 + 2 + 33 + 2 + 32 = 71 bytes.
  Bytes record{0x08};
  record.insert(record.end(), id_varint.begin(), id_varint.end());
  record.insert(record.end(), {0x12, 0x21, 0x05});
  record.insert(record.end(), 32, 0x11);
  record.insert(record.end(), {0x1A, 0x20});
  record.push_back(first_private);
  record.insert(record.end(), 30, 0x22);
  record.push_back(last_private);
  return record;
}

TEST(ClampRecordPrivate, Layouts) {
  struct ClampCase {
    const char* name;
    Bytes record;
    bool readable;
    std::uint8_t first_after;
    std::uint8_t last_after;
  };
  Bytes bad_tag = prekey_layout({0x01}, 0xFF, 0xFF);
  // With a one-byte id, index 3 holds the 0x21 in front of the public key; everything else stays
  // valid.
  bad_tag[3] = 0x20;
  Bytes short_record = prekey_layout({0x01}, 0xFF, 0xFF);
  // Leaves 70 bytes where an id ending at index 1 needs 71.
  short_record.pop_back();
  // 300 is 44 + 2 * 128, hence 0xAC 0x02, which shifts all later fields by one. In that row 0x07
  // loses its three low bits and becomes 0x00, and 0x80 loses the top bit and gains 0x40.
  const ClampCase cases[] = {
      {"id 1, unclamped", prekey_layout({0x01}, 0xFF, 0xFF), true, 0xF8, 0x7F},
      {"id 300 (two varint bytes)", prekey_layout({0xAC, 0x02}, 0x07, 0x80), true, 0x00, 0x40},
      {"already clamped", prekey_layout({0x00}, 0x48, 0x45), true, 0x48, 0x45},
      {"empty", {}, false, 0, 0},
      {"not a record", Bytes{0x0A, 0x01}, false, 0, 0},
      {"wrong field tag", bad_tag, false, 0, 0},
      {"one byte short", short_record, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clamped = clamp_record_private(c.record);
    ASSERT_EQ(clamped.has_value(), c.readable);
    if (!clamped) continue;
    ASSERT_EQ(clamped->size(), c.record.size());
    // The builder adds nothing after the private key, so counting 70 back from the end finds the
    // same position: 71 - 70 = 1, or 2 for the longer id.
    const std::size_t i = c.record.size() - 70;  // the last varint byte
    std::size_t differing = 0;
    for (std::size_t k = 0; k < c.record.size(); ++k) differing += (*clamped)[k] != c.record[k];
    EXPECT_LE(differing, 2u);
    EXPECT_EQ((*clamped)[i + 38], c.first_after);
    EXPECT_EQ((*clamped)[i + 69], c.last_after);
  }
}

TEST(ClampRecordPrivate, LibraryRecordsAreAlreadyClamped) {
  auto protocol = tessarin_crypto::omemo::session::SignalProtocol::create();
  ASSERT_TRUE(protocol);
  auto identity = protocol->generate_identity(false, 3);
  ASSERT_TRUE(identity);
  for (const auto& prekey : identity->prekeys) {
    auto clamped = clamp_record_private(prekey.record.view());
    ASSERT_TRUE(clamped);
    // Equality shows both that the library's layout is recognised and that its keys already have
    // the clamped bits.
    EXPECT_EQ(*clamped, prekey.record);
  }
  auto signed_clamped = clamp_record_private(identity->signed_prekey_record.view());
  ASSERT_TRUE(signed_clamped);
  EXPECT_EQ(*signed_clamped, identity->signed_prekey_record);
}

}  // namespace import_test
}  // namespace
