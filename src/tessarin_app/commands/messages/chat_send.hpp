#pragma once

// Outgoing messages and the actions on messages that exist: send, react, correct, resend,
// retract and moderate. Sends, reactions and resends are fire-and-forget (their outcomes arrive
// as events); corrections, retractions and moderations answer the session's verdict.

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "tessarin_core/models/records.hpp"

namespace tessarin_app::commands::messages {

// One outgoing message of the user.
struct SendMessageRequested {
  tessarin_core::controller::SendMessageCommand command;
  // The user asked for a peer-to-peer transfer of the attachment.
  bool force_jingle = false;
  // A peer-to-peer transfer is to use in-band bytestreams.
  bool jingle_ibb = false;
};

// The reactions to send for one message, as the chat view composed them.
struct SendReactionRequested {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
  std::vector<std::string> emojis;
  bool is_group = false;
};

struct EditTextMessageRequested {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
  // The new body.
  std::string text;
  std::optional<tessarin_core::models::LinkMetadata> link_metadata;
  using Reply = tessarin_core::models::EditTextMessagePayload;
};

struct RetractMessageRequested {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
  bool is_group = false;
  using Reply = tessarin_core::models::RetractMessagePayload;
};

struct ModerateMessageRequested {
  tessarin_core::models::ChatId chat_id;
  std::string message_id;
  std::optional<std::string> reason;
  using Reply = tessarin_core::models::RetractMessagePayload;
};

// Puts a failed own message back in the send queue; the message is named by its uid, origin
// id or stanza id.
struct ResendMessageRequested {
  std::string message_id;
};

}  // namespace tessarin_app::commands::messages
