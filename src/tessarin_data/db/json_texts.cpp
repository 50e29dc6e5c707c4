/*
 * Converts between lists of texts and JSON arrays, reporting bad input through the return value
 * instead of an exception.
 */
#include "tessarin_data/db/json_texts.hpp"

#include <nlohmann/json.hpp>

namespace tessarin_data::db::json_texts {

std::vector<std::string> decode(std::string_view text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> texts;
  if (!parsed.is_array()) return texts;
  texts.reserve(parsed.size());
  for (const auto& item : parsed) {
    // One item of another type discards the whole list: ["a",1] gives no texts, not just "a".
    if (!item.is_string()) return {};
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::optional<std::string> encode(const std::vector<std::string>& texts) {
  try {
    return nlohmann::json(texts).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessarin_data::db::json_texts
