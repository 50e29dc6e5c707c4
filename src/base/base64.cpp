/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time through a
 * 32-bit accumulator. URL-safe text is first rewritten in the standard alphabet with its padding
 * restored, so one decoder judges digits, padding and trailing bits for both forms.
 */
#include "base/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace base::base64 {

namespace {

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // Bytes missing from the last group count as zero, which leaves the padding bits zero as
      // decode() demands. The cast keeps a negative char from setting the higher bits.
      bits = (bits << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n bytes need n + 1 digits: "f" gives n = 1 and bits = 0x660000, hence "Z", "g" and two
      // "=".
      out.push_back(j <= n ? kAlphabet[(bits >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  const std::size_t digits = text.size() - padding;
  for (std::size_t i = 0; i < digits; ++i) {
    const int v = value_of(text[i]);
    // "=" has no value, so one left among the digits, as in "Z===", fails here.
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
    }
  }
  if (padding == 1) {
    if (bits & 0x3) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  } else if (padding == 2) {
    // Two digits carry 12 bits for one byte: "Zh" leaves 1 in the low four and is refused.
    if (bits & 0xf) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 4));
  }
  return out;
}

std::optional<std::string> decode_url_unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // The outer remainder turns 4 into 0 when the last group is already full.
  standard.append((4 - text.size() % 4) % 4, '=');
  return decode(standard);
}

}  // namespace base::base64
