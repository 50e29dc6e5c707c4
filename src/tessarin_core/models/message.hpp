#pragma once

// The message record used everywhere in the system. Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/mention.hpp"
#include "tessarin_core/models/records.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_core::models {

// A JSON value kept as its compact JSON text.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// One chat message, received, sent or a local feedback entry. Plain data; copies share
// nothing. Every field but `explicit_mentions` and `out_of_room_mention` is in the JSON form
// (models/json.hpp), `msg_type` under the name "type". Build one with designated initialisers:
// XmppMessage{.chat_id = id, ...}.
struct XmppMessage {
  std::string id;
  ChatId chat_id;
  std::string temp_id;
  std::string origin_id;
  std::string stanza_id;
  std::optional<MessageSender> sender_id;
  std::string sender_name;
  std::string occupant_id;
  std::optional<xmpp::BareJid> real_sender_jid;
  std::string real_sender_name;
  std::string sender_photo;
  enums::MessageType msg_type = enums::MessageType::Unknown;
  std::string text;
  std::string caption;
  // The stanza's type word: "chat", "groupchat", "headline", "normal" or "error".
  std::string kind;
  // Local hours and minutes of timestamp_unix, for display.
  std::string timestamp;
  std::int64_t timestamp_unix = 0;
  bool is_outgoing = false;
  bool edited = false;
  bool retracted = false;
  std::string retracted_by;
  std::string retraction_reason;
  enums::ReadReceipt read_receipt = enums::ReadReceipt::None;
  enums::SendStatus send_status = enums::SendStatus::None;
  std::string status_message;
  enums::MessageEncryptionState encryption_state = enums::MessageEncryptionState::Unknown;
  enums::ChatEncryptionMode encryption_mode = enums::ChatEncryptionMode::Plaintext;
  std::string media_path;
  std::string image_source;
  std::string sticker_source;
  std::string thumbnail_path;
  std::string mimetype;
  std::string file_name;
  std::string duration;
  bool is_peer_to_peer = false;
  std::string jingle_sid;
  std::string jingle_transport;
  std::string button_text;
  std::string button_url;
  std::string link_title;
  std::string link_description;
  std::string link_url;
  std::optional<LinkMetadata> link_metadata;
  std::optional<GeoLocation> location;
  std::optional<LiveLocationMeta> live_location;
  std::optional<xmpp::BareJid> roster_jid;
  std::string roster_name;
  std::string reply_to_id;
  std::string reply_to_sender;
  std::optional<MessageSender> reply_to_sender_id;
  std::string reply_to_text;
  bool is_reply_to_me = false;
  std::vector<std::string> reply_to_mentioned_jids;
  std::vector<std::string> mentioned_jids;
  std::vector<xmpp::Jid> reference_jids;
  std::vector<ExplicitMention> explicit_mentions;
  // Reached the account as a mention forwarded by a room, not through the room itself.
  bool out_of_room_mention = false;
  std::vector<JsonText> images;
  bool is_from_archive = false;
  bool is_client_feedback = false;
  enums::ClientFeedbackKind feedback_kind = enums::ClientFeedbackKind::Generic;
  enums::ClientFeedbackSeverity feedback_severity = enums::ClientFeedbackSeverity::Quiet;
  std::optional<enums::ClientFeedbackActionTarget> feedback_action_target;
  std::string reactions;
  std::string reaction_details;
  std::string our_reaction;
  bool has_reactions = false;
  std::vector<MessageReader> readers;
  std::string lang;
  std::vector<MessageTranslation> translations;

  // The sender's text form; "" without sender.
  std::string_view sender_str() const;
  // The name to show for the sender: the trimmed real sender name, else the trimmed sender
  // name, else one taken from the sender id.
  std::string display_sender_name() const;

  bool operator==(const XmppMessage&) const = default;
};

}  // namespace tessarin_core::models
