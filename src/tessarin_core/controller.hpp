#pragma once

// The outgoing-message command and the local id of an outgoing message.

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin_core::controller {

// The local id of an outgoing message: a text that is never empty.
class LocalMessageId {
 public:
  // Fails with "local message id must not be empty" for the empty text; white space is fine.
  static base::Result<LocalMessageId> from_string(std::string text);
  // A new id made by time::unique_id(prefix).
  static LocalMessageId from_unique(std::string_view prefix);

  const std::string& str() const { return text_; }

  friend bool operator==(const LocalMessageId&, const LocalMessageId&) = default;
  friend std::strong_ordering operator<=>(const LocalMessageId&, const LocalMessageId&) = default;

 private:
  explicit LocalMessageId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tessarin_core::controller

template <>
struct std::hash<tessarin_core::controller::LocalMessageId> {
  std::size_t operator()(const tessarin_core::controller::LocalMessageId& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
