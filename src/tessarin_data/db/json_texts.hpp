#pragma once

// Lists of texts kept as a JSON array in one column (roster groups, nicks of an occupant id,
// discovered features). Part of tessarin_data::db.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin_data::db::json_texts {

// The texts of a stored array; anything but a JSON array of texts reads as none.
std::vector<std::string> decode(std::string_view text);
// The compact JSON array; none when a text cannot be written (not UTF-8).
std::optional<std::string> encode(const std::vector<std::string>& texts);

}  // namespace tessarin_data::db::json_texts
