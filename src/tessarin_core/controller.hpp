#pragma once

// The records the controller's commands carry into the session: the outgoing-message command
// (SendMessageCommand with its content, reply, mentions and translations) and the local id of
// an outgoing message. The replies of session commands are in controller_replies.hpp.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/mention.hpp"
#include "tessarin_core/models/records.hpp"
#include "xmpp/jid.hpp"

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

// What an outgoing message holds: one variant per kind the chat view can send. Each carries
// the MessageType the message will have.
struct OutgoingMessageContent {
  struct Text {
    enums::MessageType msg_type = enums::MessageType::Text;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // A file with a caption; Image, Video, Document and Contact (a contact card file).
  struct CaptionedFile {
    enums::MessageType msg_type = enums::MessageType::Unknown;
    std::string file_path;
    std::string caption;
    bool operator==(const CaptionedFile&) const = default;
  };
  struct Image : CaptionedFile {};
  struct Video : CaptionedFile {};
  struct Document : CaptionedFile {};
  struct Contact : CaptionedFile {};
  struct Audio {
    enums::MessageType msg_type = enums::MessageType::Audio;
    std::string file_path;
    std::int32_t duration_seconds = 0;
    bool operator==(const Audio&) const = default;
  };
  struct Sticker {
    enums::MessageType msg_type = enums::MessageType::Sticker;
    std::string file_path;
    bool operator==(const Sticker&) const = default;
  };
  struct RosterShare {
    enums::MessageType msg_type = enums::MessageType::RosterShare;
    xmpp::BareJid jid;
    std::string name;
    std::string caption;
    // The body that clients without roster sharing show.
    std::string text;
    bool operator==(const RosterShare&) const = default;
  };
  struct Location {
    enums::MessageType msg_type = enums::MessageType::Location;
    double latitude = 0.0;
    double longitude = 0.0;
    std::optional<double> accuracy;
    std::string label;
    std::string caption;
    // The geo: URI of the point.
    std::string text;
    bool operator==(const Location&) const = default;
  };
  struct LiveLocation {
    enums::MessageType msg_type = enums::MessageType::LiveLocation;
    double latitude = 0.0;
    double longitude = 0.0;
    std::optional<double> accuracy;
    // Unix seconds.
    std::int64_t expires_at = 0;
    std::string label;
    std::string caption;
    // The fallback body.
    std::string text;
    std::string session_id;
    bool operator==(const LiveLocation&) const = default;
  };

  std::variant<Text, Image, Video, Document, Audio, Sticker, Contact, RosterShare, Location,
               LiveLocation>
      value;

  // The `text` of Text, RosterShare, Location and LiveLocation; empty for the others.
  std::string_view text() const;
  // The point of Location and LiveLocation.
  std::optional<models::GeoLocation> location() const;
  // The session of LiveLocation.
  std::optional<models::LiveLocationMeta> live_location() const;
  // A copy whose caption is emptied for Image, Video, Document, Contact and Location (their
  // caption travels as a message of its own); the other kinds are copied whole.
  OutgoingMessageContent caption_stripped() const;

  bool operator==(const OutgoingMessageContent&) const = default;
};

// The message answered: all texts empty when the message answers nothing.
struct ReplyContext {
  std::string id;
  std::string text;
  std::string sender;
  std::string participant;
  bool operator==(const ReplyContext&) const = default;
};

// One mention as the chat view passes it: a token naming nobody, a contact, or a group.
struct MentionSpec {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Individual {
    xmpp::BareJid jid;
    std::string display;
    bool operator==(const Individual&) const = default;
  };

  std::variant<Text, Individual, models::MentionGroup> value;

  // "jid:<bare JID> <display>" gives Individual, "group:<fragment>" Group; other tokens are
  // Text. None for a "jid:" token without a space or without a bare JID, and for a "group:"
  // token whose fragment names no group.
  static std::optional<MentionSpec> parse_token(std::string_view token);

  bool operator==(const MentionSpec&) const = default;
};

// One outgoing message on its way from the chat view to the send flow.
struct SendMessageCommand {
  models::ChatId chat_id;
  LocalMessageId local_id;
  // The sending account; empty means whichever account is connected.
  std::string account;
  OutgoingMessageContent content;
  ReplyContext reply;
  std::optional<models::LinkMetadata> link_metadata;
  std::vector<MentionSpec> mentions;
  std::vector<models::MessageTranslation> translations;
  // Unix seconds; a resend carries the stored row's time.
  std::optional<std::int64_t> timestamp;
  bool is_group = false;
  // The language tag of the text; empty when unknown.
  std::string lang;
  // The id of an earlier message of the chat this one attaches to.
  std::optional<std::string> attach_to;

  bool operator==(const SendMessageCommand&) const = default;
};

}  // namespace tessarin_core::controller

template <>
struct std::hash<tessarin_core::controller::LocalMessageId> {
  std::size_t operator()(const tessarin_core::controller::LocalMessageId& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
