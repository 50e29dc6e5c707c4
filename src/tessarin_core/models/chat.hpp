#pragma once

// The chat-list record with its positional binary form (the chat-list cache file holds a list
// of them), and the reply records built around chats. Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"

namespace tessarin_core::models {

// One chat of the chat list. The field order is that of the binary form.
struct XmppChat {
  ChatId id;
  std::optional<std::string> name;
  std::optional<std::string> photo;
  bool is_group = false;
  // Absent: inherited.
  std::optional<enums::NotificationSetting> notification_setting;
  bool pinned = false;
  // Set up by the chat store from its tables.
  bool discovered = false;
  std::int64_t unread_count = 0;
  bool has_mention = false;
  // The last message's local time, for display.
  std::optional<std::string> date;
  std::optional<enums::ReadReceipt> read_receipt;
  std::optional<enums::SendStatus> send_status;
  std::optional<std::string> last_message;
  std::optional<std::string> last_message_id;
  std::optional<std::string> last_message_sender_name;
  bool last_message_is_outgoing = false;
  std::optional<enums::MessageType> last_message_type;
  bool last_message_retracted = false;
  std::string last_message_retracted_by;
  std::string last_message_reply_to_id;
  bool supports_attention = false;
  std::optional<std::int64_t> last_message_timestamp;
  std::vector<std::string> last_message_mentioned_jids;
  std::optional<std::string> draft;
  bool initial_history_syncing = false;
  std::optional<std::string> full_name;
  std::optional<std::string> push_name;
  std::optional<std::string> business_name;
  std::optional<std::int64_t> name_updated_at;
  std::optional<std::string> room_title;
  std::optional<std::string> room_subject;
  std::optional<std::string> room_description;
  std::optional<std::string> room_nick;
  bool room_autojoin = false;
  bool room_join_pending = false;
  bool muc_connected = false;
  bool muc_syncing = false;
  bool encrypted = false;
  bool is_service = false;
  bool closed = false;
  std::optional<std::string> presence_summary;
  enums::PresenceStatus contact_presence_status = enums::PresenceStatus::Unknown;
  bool receives_presence = false;

  bool operator==(const XmppChat&) const = default;
};

// The binary form of one record, and of a list (a 64-bit count, then the records). Writing
// allocates the output once at its exact size. Reading fails as a whole on a bad boolean or
// option byte, an enumeration value out of range, invalid UTF-8, an id that is no JID, or
// data that ends early; bytes after the record or list are not looked at.
std::vector<std::uint8_t> encode_chat(const XmppChat& chat);
base::Result<XmppChat> decode_chat(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> encode_chat_list(const std::vector<XmppChat>& chats);
base::Result<std::vector<XmppChat>> decode_chat_list(std::span<const std::uint8_t> data);

// Why outgoing translation cannot be used; the protocol words are what the QML side receives.
enum class TranslationBlockedReason { None, NoOmemo2Devices, NoModelForLanguage };

// Names known for a contact.
struct ContactNames {
  std::string assigned_nick;
  std::string published_nick;
  bool operator==(const ContactNames&) const = default;
};

// The reply to a chat-information request.
struct ChatInfoPayload {
  XmppChat chat;
  ChatId chat_id;
  bool success = false;
  std::string message;
  // The NotificationSetting value in force.
  std::int32_t effective_notification_setting = 0;
  std::int32_t auto_translate = 0;
  TranslationBlockedReason translation_blocked_reason = TranslationBlockedReason::None;
  std::string pinned_lang;
  std::string outgoing_lang_default;
  std::string outgoing_lang_override;
  std::string peer_lang;
  std::string assigned_nick;
  std::string published_nick;

  // Not found yet: chat_id copied from the chat, everything else empty.
  static ChatInfoPayload from_chat(XmppChat chat);
  // Found: success, the setting in force and the contact's names.
  static ChatInfoPayload found(XmppChat chat, std::int32_t effective_notification_setting,
                               ContactNames names);
  // Not found: a placeholder chat for the id and the message.
  static ChatInfoPayload missing(ChatId chat_id, std::string message);

  bool operator==(const ChatInfoPayload&) const = default;
};

// The encryption state of one chat.
struct EncryptionInfo {
  ChatId chat_id;
  // The OmemoTrustMode value in force.
  std::int32_t effective_trust_mode = 0;
  std::optional<enums::OmemoTrustMode> trust_override;
  // ChatEncryptionMode words.
  std::string preference;
  std::string mode;
  std::string namespace_;
  // "disabled", "active" or "error".
  std::string state;
  std::string error_message;
  std::string message;
  // Present when OMEMO 2 was declined for the chat.
  std::optional<std::string> omemo2_opt_out_reason;
  std::uint32_t pending_device_count = 0;
  std::uint32_t rejected_device_count = 0;
  std::uint32_t automatically_trusted_device_count = 0;
  std::uint32_t verified_device_count = 0;
  std::uint32_t affected_member_count = 0;
  bool success = false;
  bool has_eligible_recipient = false;
  bool has_omemo2_devices = false;
  bool mode_pending = false;
  bool muc_public = false;
  std::optional<bool> room_forward_mentions;

  // A failed mode change: the mode's word, state "error" and the error text as message.
  static EncryptionInfo mode_error(ChatId chat_id, enums::ChatEncryptionMode mode,
                                   std::string error);

  bool operator==(const EncryptionInfo&) const = default;
};

// One conference service on which a group can be created.
struct CreateGroupServiceOption {
  std::string jid;
  std::string name;
  std::string label;
  bool operator==(const CreateGroupServiceOption&) const = default;
};

// One channel offered by a browse.
struct ChannelNodeOption {
  std::string channel_id;
  std::string service;
  std::string node;
  std::string name;
  std::string photo;
  bool following = false;
  bool operator==(const ChannelNodeOption&) const = default;
};

// The result of browsing a publish-subscribe service for channels.
struct ChannelBrowsePayload {
  std::string service;
  std::vector<CreateGroupServiceOption> services;
  std::vector<ChannelNodeOption> nodes;
  std::vector<ChannelNodeOption> discovered;
  std::string message;
  bool success = false;

  static ChannelBrowsePayload failed(std::string service, std::string message);

  bool operator==(const ChannelBrowsePayload&) const = default;
};

}  // namespace tessarin_core::models

template <>
struct tessarin_core::enums::Table<tessarin_core::models::TranslationBlockedReason> {
  using E = tessarin_core::models::TranslationBlockedReason;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::None, "None", ""},
      {E::NoOmemo2Devices, "NoOmemo2Devices", "no_omemo2_devices"},
      {E::NoModelForLanguage, "NoModelForLanguage", "no_model_for_language"},
  }};
};
