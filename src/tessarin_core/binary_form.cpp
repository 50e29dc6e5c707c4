/*
 * Decodes the binary form from a byte span. The Reader primitives check the bytes left before they
 * take any, and the Binary readers build on them, adding checks on the values. Errors are passed
 * up unchanged, and a failed value read may leave the position after the parts already taken.
 */
#include "tessarin_core/binary_form.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace tessarin_core::binary_form {
namespace {

base::Error unexpected_end() {
  return base::Error("unexpected end of data");
}

}  // namespace

base::Result<std::uint64_t> Reader::little_endian(int n) {
  if (remaining() < static_cast<std::size_t>(n)) return unexpected_end();
  std::uint64_t v = 0;
  // The first byte is the lowest: 2C 01 gives 0x2C | 0x01 << 8 = 300. Each byte is widened to 64
  // bits first, since a shift of up to 56 would overflow an int.
  for (int i = 0; i < n; ++i) v |= std::uint64_t(data_[position_ + i]) << (8 * i);
  position_ += n;
  return v;
}

base::Result<std::uint8_t> Reader::u8() {
  auto v = little_endian(1);
  if (!v) return v.error();
  return static_cast<std::uint8_t>(*v);
}

base::Result<std::uint32_t> Reader::u32() {
  auto v = little_endian(4);
  if (!v) return v.error();
  return static_cast<std::uint32_t>(*v);
}

base::Result<std::uint64_t> Reader::u64() {
  return little_endian(8);
}

base::Result<std::string> Reader::bytes(std::uint64_t length) {
  // Compared with what is left rather than added to position_, so a huge length cannot wrap
  // around, and it is refused before the string is allocated.
  if (remaining() < length) return unexpected_end();
  std::string out(reinterpret_cast<const char*>(data_.data() + position_), length);
  position_ += length;
  return out;
}

base::Result<bool> Binary<bool>::read(Reader& r) {
  auto byte = r.u8();
  if (!byte) return byte.error();
  // Only 0 and 1 are accepted, so each boolean has exactly one encoding.
  if (*byte > 1) return base::fail(fmt::format("invalid boolean byte {}", *byte));
  return *byte == 1;
}

base::Result<std::int64_t> Binary<std::int64_t>::read(Reader& r) {
  auto v = r.u64();
  if (!v) return v.error();
  return static_cast<std::int64_t>(*v);
}

base::Result<std::string> Binary<std::string>::read(Reader& r) {
  auto length = r.u64();
  if (!length) return length.error();
  auto text = r.bytes(*length);
  if (!text) return text.error();
  if (!base::is_valid_utf8(*text)) return base::fail("invalid UTF-8 in text");
  return text;
}

base::Error invalid_variant(std::uint32_t value, std::size_t count) {
  return base::Error(fmt::format("invalid variant index {}, expected one below {}", value, count));
}

base::Result<bool> read_option_tag(Reader& r) {
  auto tag = r.u8();
  if (!tag) return tag.error();
  if (*tag > 1) return base::fail(fmt::format("invalid option tag {}", *tag));
  return *tag == 1;
}

}  // namespace tessarin_core::binary_form
