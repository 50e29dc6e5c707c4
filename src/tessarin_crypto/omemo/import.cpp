/*
 * Clamps the private key inside a serialized prekey record by checking the layout around it and
 * editing a copy.
 */
#include "tessarin_crypto/omemo/import.hpp"

namespace tessarin_crypto::omemo::import {

std::optional<secret::SecretBytes> clamp_record_private(std::span<const std::uint8_t> record) {
  if (record.empty() || record[0] != 0x08) return std::nullopt;
  // i: the last byte of the id varint.
  std::size_t i = 1;
  while (i < record.size() && (record[i] & 0x80) != 0) ++i;
  // From the last id byte on, 1 + 2 + 33 + 2 + 32 = 70 bytes are needed, so index i + 69 exists.
  // An id varint that never ends fails here too.
  if (record.size() < i + 70) return std::nullopt;
  if (record[i + 1] != 0x12 || record[i + 2] != 0x21 || record[i + 36] != 0x1A ||
      record[i + 37] != 0x20) {
    return std::nullopt;
  }
  secret::SecretBytes copy(record);
  // Clears the low three bits of the first key byte, then the top bit of the last while setting
  // its second highest: 0xFF becomes 0xF8 and 0x7F.
  copy.data()[i + 38] &= 0xF8;
  copy.data()[i + 69] = static_cast<std::uint8_t>((copy[i + 69] & 0x3F) | 0x40);
  return copy;
}

}  // namespace tessarin_crypto::omemo::import
