#pragma once

// The fate of a tracked outgoing stanza, as the owner task reports it; sent without waiting
// for a reply. Then the one-shot requests that act on a chat over the live stream (corrections,
// retractions and moderations, chat states and attention, live-location elements): each
// answers "not connected" at once without a session and is never queued.

#include <optional>
#include <string>

#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/records.hpp"
#include "tessarin_proto/transport.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"

namespace tessarin_session::actor::messages {

struct OutboundTransportFailed {
  tessarin_proto::transport::TrackedSend tracked;
  std::string error;
};
struct OutboundTransportSent {
  tessarin_proto::transport::TrackedSend tracked;
};
struct OutboundStanzaSequenced {
  tessarin_proto::transport::TrackedSend tracked;
  tessarin_core::enums::SmPosition position;
};

// Corrects the text of an own message (`message_id`: its uid, which the correction replaces).
// Answered before the correction is sent; absent link metadata removes a stored preview.
struct EditTextMessage {
  tessarin_core::models::ChatId chat;
  std::string message_id;
  std::string text;
  std::optional<tessarin_core::models::LinkMetadata> link_metadata;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Takes an own message back for everyone; answered once the retraction is queued and stored.
struct RetractMessage {
  tessarin_core::models::ChatId chat;
  std::string message_id;
  bool is_group = false;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Removes a message from a room as its moderator; answered once the room answered.
struct ModerateMessage {
  tessarin_core::models::ChatId chat;
  std::string message_id;
  std::optional<std::string> reason;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// The user's typing state in a chat (its JID text).
struct SetChatState {
  std::string chat;
  bool is_group = false;
  xmpp::xep::chat_states::ChatState state = xmpp::xep::chat_states::ChatState::Active;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Asks the contact (a JID text) for attention.
struct SendAttention {
  std::string jid;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// One position of a live-location sharing session, and its end.
struct SendLiveLocationUpdate {
  tessarin_core::models::ChatId chat;
  std::string session_id;
  double latitude = 0.0;
  double longitude = 0.0;
  bool is_group = false;
  using Reply = tessarin_core::controller::SimpleResponse;
};
struct SendLiveLocationStop {
  tessarin_core::models::ChatId chat;
  std::string session_id;
  bool is_group = false;
  using Reply = tessarin_core::controller::SimpleResponse;
};

}  // namespace tessarin_session::actor::messages
