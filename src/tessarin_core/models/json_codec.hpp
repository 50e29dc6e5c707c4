#pragma once

// The JSON forms of the records of tessarin_core::models, as JSON value trees. Include it where
// a record is written into or read from a larger JSON document; models/json.hpp has the
// whole-text forms without the JSON library in its interface.

#include <optional>
#include <tuple>
#include <vector>

#include "tessarin_core/json_form.hpp"
#include "tessarin_core/models/message.hpp"

namespace tessarin_core::models {

// The reader of an optional JID-bearing value (instances: xmpp::BareJid, xmpp::Jid,
// MessageSender): null gives none; a string goes through parse_jid, so empty and malformed
// texts give none (the latter with a warning); any other JSON value is an error.
template <class T>
base::Result<std::optional<T>> lenient_jid(const json_form::Value& value);

// The reader of a list of JIDs: an array of strings, each given to parse_jid; what does not
// parse drops out. Anything but an array of strings is an error.
base::Result<std::vector<xmpp::Jid>> lenient_jids(const json_form::Value& value);

inline constexpr auto kGeoLocationMembers = std::tuple{
    json_form::member("latitude", &GeoLocation::latitude),
    json_form::member("longitude", &GeoLocation::longitude),
    json_form::member("accuracy", &GeoLocation::accuracy),
    json_form::member("altitude", &GeoLocation::altitude),
    json_form::member("label", &GeoLocation::label),
    json_form::member("locality", &GeoLocation::locality),
    json_form::member("region", &GeoLocation::region),
    json_form::member("country", &GeoLocation::country),
};

inline constexpr auto kLinkMetadataMembers = std::tuple{
    json_form::member("about", &LinkMetadata::about),
    json_form::member("title", &LinkMetadata::title),
    json_form::member("description", &LinkMetadata::description),
    json_form::member("image", &LinkMetadata::image),
};

inline constexpr auto kLiveLocationMetaMembers = std::tuple{
    json_form::member("session_id", &LiveLocationMeta::session_id),
    json_form::member("expires_ts", &LiveLocationMeta::expires_ts),
    json_form::member("stopped", &LiveLocationMeta::stopped),
};

inline constexpr auto kMessageReaderMembers = std::tuple{
    json_form::member("id", &MessageReader::id),
    json_form::member("name", &MessageReader::name),
    json_form::member("photo", &MessageReader::photo),
};

inline constexpr auto kMessageTranslationMembers = std::tuple{
    json_form::member("lang", &MessageTranslation::lang),
    json_form::member("body", &MessageTranslation::body),
    json_form::member("source_lang", &MessageTranslation::source_lang),
    json_form::member("engine", &MessageTranslation::engine),
    json_form::member("reviewed", &MessageTranslation::reviewed),
};

inline constexpr auto kIndividualMentionMembers = std::tuple{
    json_form::member("jid", &MentionTarget::Individual::jid),
    json_form::member("occupant_id", &MentionTarget::Individual::occupant_id),
};

inline constexpr auto kExplicitMentionMembers = std::tuple{
    json_form::required_member("target", &ExplicitMention::target),
    json_form::required_member("notify", &ExplicitMention::notify),
    json_form::member("begin", &ExplicitMention::begin),
    json_form::member("end", &ExplicitMention::end),
};

}  // namespace tessarin_core::models

namespace tessarin_core::json_form {

// A JID-bearing value as its text.
template <class T>
struct JidTextCodec {
  static Value encode(const T& v) { return v.str(); }
};

// An optional JID-bearing value: its text or null; read leniently.
template <class T>
struct LenientJidCodec {
  static Value encode(const std::optional<T>& v) { return v ? Value(v->str()) : Value(); }
  static base::Result<std::optional<T>> decode(const Value& v, const ReadContext&) {
    return models::lenient_jid<T>(v);
  }
};

// The chat id's text; reading fails with the JID parser's error.
template <>
struct Codec<models::ChatId> : JidTextCodec<models::ChatId> {
  static base::Result<models::ChatId> decode(const Value& v, const ReadContext&);
};

template <>
struct Codec<std::optional<models::MessageSender>> : LenientJidCodec<models::MessageSender> {};
template <>
struct Codec<std::optional<xmpp::BareJid>> : LenientJidCodec<xmpp::BareJid> {};
template <>
struct Codec<std::optional<xmpp::Jid>> : LenientJidCodec<xmpp::Jid> {};
template <>
struct Codec<xmpp::Jid> : JidTextCodec<xmpp::Jid> {};

// JIDs that do not parse drop out on reading.
template <>
struct Codec<std::vector<xmpp::Jid>> {
  static Value encode(const std::vector<xmpp::Jid>& v);
  static base::Result<std::vector<xmpp::Jid>> decode(const Value& v, const ReadContext&) {
    return models::lenient_jids(v);
  }
};

// An object with the kind's name as its one member and the JID text as a string.
template <>
struct Codec<enums::ClientFeedbackActionTarget> {
  static Value encode(const enums::ClientFeedbackActionTarget& v);
  static base::Result<enums::ClientFeedbackActionTarget> decode(const Value& v, const ReadContext&);
};

// Any JSON value, kept as its compact text.
template <>
struct Codec<models::JsonText> {
  static Value encode(const models::JsonText& v);
  static base::Result<models::JsonText> decode(const Value& v, const ReadContext&);
};

template <>
struct Codec<models::GeoLocation> : RecordCodec<models::GeoLocation, models::kGeoLocationMembers> {
};
template <>
struct Codec<models::LinkMetadata>
    : RecordCodec<models::LinkMetadata, models::kLinkMetadataMembers> {};
template <>
struct Codec<models::LiveLocationMeta>
    : RecordCodec<models::LiveLocationMeta, models::kLiveLocationMetaMembers> {};
template <>
struct Codec<models::MessageReader>
    : RecordCodec<models::MessageReader, models::kMessageReaderMembers> {};
template <>
struct Codec<models::MessageTranslation>
    : RecordCodec<models::MessageTranslation, models::kMessageTranslationMembers> {};
template <>
struct Codec<models::MentionTarget::Individual>
    : RecordCodec<models::MentionTarget::Individual, models::kIndividualMentionMembers> {};

// {"Individual": {"jid": ..., "occupant_id": ...}} or {"Group": "<group name>"}.
template <>
struct Codec<models::MentionTarget> {
  static Value encode(const models::MentionTarget& v);
  static base::Result<models::MentionTarget> decode(const Value& v, const ReadContext& context);
};

template <>
struct Codec<models::ExplicitMention>
    : RecordCodec<models::ExplicitMention, models::kExplicitMentionMembers> {};

// The 68 members of the message's JSON form; `chat_id` is required.
template <>
struct Codec<models::XmppMessage> {
  static Value encode(const models::XmppMessage& v);
  static base::Result<models::XmppMessage> decode(const Value& v, const ReadContext& context);
};

}  // namespace tessarin_core::json_form
