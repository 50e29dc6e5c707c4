#pragma once

// Outgoing messages on their way to the wire: the send itself, the sends that come back to the
// session (held, handed back, put back), and the fate of a tracked outgoing stanza as the owner
// task reports it. None but SendMessage waits for a reply. Then the one-shot requests that act
// on a chat over the live stream (corrections, retractions and moderations, chat states and
// attention, live-location elements): each answers "not connected" at once without a session
// and is never queued.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/records.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_proto/trust_message.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"

namespace tessarin_session::actor::messages {

// One outgoing message to route: sent now, held while offline, or held for its room. The
// reply comes once the command has been routed or held; it is always a success.
struct SendMessage {
  tessarin_core::controller::SendMessageCommand command;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// The offline queue as it was taken for a flush, with the rooms found joined meanwhile.
struct FlushPendingSendsResolved {
  std::set<std::string> joined_rooms;
  std::vector<tessarin_core::controller::SendMessageCommand> commands;
};

// A command handed back by the send flow or the send actor; kept only while its row is
// Pending (it is then put back to Queued).
struct RequeuePendingSend {
  tessarin_core::controller::SendMessageCommand command;
};

// A group send the room never reflected: held for its room again until the room is back.
struct RecoverPendingGroupSend {
  tessarin_core::controller::SendMessageCommand command;
};

// Runs the stranded-send sweep now.
struct RetrySends {};

// 20 s after a group send was written on a stream without stream management: still not
// reflected, it is put back and its room recovered.
struct CheckPendingGroupSend {
  tessarin_core::controller::SendMessageCommand command;
  std::string account;
};

struct OutboundTransportFailed {
  tessarin_proto::transport::TrackedSend tracked;
  std::string error;
  // The stanza is larger than the server accepts: no later attempt can succeed.
  bool too_large = false;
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

// The user's full set of reactions to a message of the chat (empty withdraws them). Stored and
// shown at once; the stanza goes out now, or from the offline reaction queue once the session
// (and, for a room, the join) allows. The reply is always a success.
struct SendReaction {
  tessarin_core::models::ChatId chat;
  std::string target;
  std::vector<std::string> emojis;
  bool is_group = false;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Tells the account's other devices, or a contact as well (`recipient` other than the own bare
// JID), the user's trust and distrust decisions; sealed with OMEMO 2 or not sent at all.
struct SendTrustMessage {
  std::string recipient;
  std::vector<tessarin_proto::trust_message::KeyOwnerClaim> claims;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// The offline reaction queue as a flush took it, with the rooms joined at that moment.
struct FlushPendingReactionsResolved {
  std::set<std::string> joined_rooms;
  std::vector<SendReaction> reactions;
};

// A reaction whose stanza could not go out goes back to the offline reaction queue.
struct RequeuePendingReaction {
  SendReaction reaction;
};

}  // namespace tessarin_session::actor::messages
