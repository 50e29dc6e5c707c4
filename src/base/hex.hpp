#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace base::hex {

// The bytes of a hexadecimal text (digits in either case, two per byte); nothing for an odd
// length or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace base::hex
