#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::hex {

// The bytes of a hexadecimal text (digits in either case, two per byte); nothing for an odd
// length or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The bytes as lower-case hexadecimal, two digits per byte.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace base::hex
