#pragma once

// Changes to one stored message that are announced without the whole message: its media, its
// reactions and its receipt. Part of tessarin_core::models.

#include <optional>
#include <string>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"

namespace tessarin_core::models {

// The media of a message now lives at another place.
struct MessageMediaUpdate {
  ChatId chat_id;
  std::string message_id;
  // A file URL.
  std::string media_path;
  // Set only when the media gave a better name (a shared contact's display name).
  std::optional<std::string> file_name;

  bool operator==(const MessageMediaUpdate&) const = default;
};

// The reactions of a message after a change: the values of its reaction aggregate.
struct MessageReactionUpdate {
  ChatId chat_id;
  // The id of the message reacted to.
  std::string message_id;
  std::string reactions;
  // JSON array of {"emoji", "users"} objects; "[]" when there are none.
  std::string reaction_details;
  // The own account's emoji; empty when it has none.
  std::string our_reaction;
  bool has_reactions = false;

  bool operator==(const MessageReactionUpdate&) const = default;
};

// An outgoing message got further.
struct MessageReceiptUpdate {
  ChatId chat_id;
  // The row's uid.
  std::string message_id;
  enums::ReadReceipt read_receipt = enums::ReadReceipt::None;

  bool operator==(const MessageReceiptUpdate&) const = default;
};

}  // namespace tessarin_core::models
