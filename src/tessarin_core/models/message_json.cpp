/*
 * Maps a message record to a JSON object and back through one table of key names and member
 * pointers. Encoding and decoding share kXmppMessageMembers, so a field added there is handled in
 * both directions, while a field left out is lost on a round trip and comes back with its default.
 * Decoding has a fixed order: the chat id comes first, because the record is built from it, and
 * the table fills in the rest.
 */
#include <tuple>

#include "tessarin_core/models/json_codec.hpp"

namespace tessarin_core::models {
namespace {

// Every field but explicit_mentions and out_of_room_mention, in declaration order.
constexpr auto kXmppMessageMembers = std::tuple{
    json_form::member("id", &XmppMessage::id),
    json_form::required_member("chat_id", &XmppMessage::chat_id),
    json_form::member("temp_id", &XmppMessage::temp_id),
    json_form::member("origin_id", &XmppMessage::origin_id),
    json_form::member("stanza_id", &XmppMessage::stanza_id),
    json_form::member("sender_id", &XmppMessage::sender_id),
    json_form::member("sender_name", &XmppMessage::sender_name),
    json_form::member("occupant_id", &XmppMessage::occupant_id),
    json_form::member("real_sender_jid", &XmppMessage::real_sender_jid),
    json_form::member("real_sender_name", &XmppMessage::real_sender_name),
    json_form::member("sender_photo", &XmppMessage::sender_photo),
    json_form::member("type", &XmppMessage::msg_type),
    json_form::member("text", &XmppMessage::text),
    json_form::member("caption", &XmppMessage::caption),
    json_form::member("kind", &XmppMessage::kind),
    json_form::member("timestamp", &XmppMessage::timestamp),
    json_form::member("timestamp_unix", &XmppMessage::timestamp_unix),
    json_form::member("is_outgoing", &XmppMessage::is_outgoing),
    json_form::member("edited", &XmppMessage::edited),
    json_form::member("retracted", &XmppMessage::retracted),
    json_form::member("retracted_by", &XmppMessage::retracted_by),
    json_form::member("retraction_reason", &XmppMessage::retraction_reason),
    json_form::member("read_receipt", &XmppMessage::read_receipt),
    json_form::member("send_status", &XmppMessage::send_status),
    json_form::member("status_message", &XmppMessage::status_message),
    json_form::member("encryption_state", &XmppMessage::encryption_state),
    json_form::member("encryption_mode", &XmppMessage::encryption_mode),
    json_form::member("media_path", &XmppMessage::media_path),
    json_form::member("image_source", &XmppMessage::image_source),
    json_form::member("sticker_source", &XmppMessage::sticker_source),
    json_form::member("thumbnail_path", &XmppMessage::thumbnail_path),
    json_form::member("mimetype", &XmppMessage::mimetype),
    json_form::member("file_name", &XmppMessage::file_name),
    json_form::member("duration", &XmppMessage::duration),
    json_form::member("is_peer_to_peer", &XmppMessage::is_peer_to_peer),
    json_form::member("jingle_sid", &XmppMessage::jingle_sid),
    json_form::member("jingle_transport", &XmppMessage::jingle_transport),
    json_form::member("button_text", &XmppMessage::button_text),
    json_form::member("button_url", &XmppMessage::button_url),
    json_form::member("link_title", &XmppMessage::link_title),
    json_form::member("link_description", &XmppMessage::link_description),
    json_form::member("link_url", &XmppMessage::link_url),
    json_form::member("link_metadata", &XmppMessage::link_metadata),
    json_form::member("location", &XmppMessage::location),
    json_form::member("live_location", &XmppMessage::live_location),
    json_form::member("roster_jid", &XmppMessage::roster_jid),
    json_form::member("roster_name", &XmppMessage::roster_name),
    json_form::member("reply_to_id", &XmppMessage::reply_to_id),
    json_form::member("reply_to_sender", &XmppMessage::reply_to_sender),
    json_form::member("reply_to_sender_id", &XmppMessage::reply_to_sender_id),
    json_form::member("reply_to_text", &XmppMessage::reply_to_text),
    json_form::member("is_reply_to_me", &XmppMessage::is_reply_to_me),
    json_form::member("reply_to_mentioned_jids", &XmppMessage::reply_to_mentioned_jids),
    json_form::member("mentioned_jids", &XmppMessage::mentioned_jids),
    json_form::member("reference_jids", &XmppMessage::reference_jids),
    json_form::member("images", &XmppMessage::images),
    json_form::member("is_from_archive", &XmppMessage::is_from_archive),
    json_form::member("is_client_feedback", &XmppMessage::is_client_feedback),
    json_form::member("feedback_kind", &XmppMessage::feedback_kind),
    json_form::member("feedback_severity", &XmppMessage::feedback_severity),
    json_form::member("feedback_action_target", &XmppMessage::feedback_action_target),
    json_form::member("reactions", &XmppMessage::reactions),
    json_form::member("reaction_details", &XmppMessage::reaction_details),
    json_form::member("our_reaction", &XmppMessage::our_reaction),
    json_form::member("has_reactions", &XmppMessage::has_reactions),
    json_form::member("readers", &XmppMessage::readers),
    json_form::member("lang", &XmppMessage::lang),
    json_form::member("translations", &XmppMessage::translations),
};

}  // namespace
}  // namespace tessarin_core::models

namespace tessarin_core::json_form {

// The keys come from the table alone, so renaming one there also changes what decode looks for,
// and JSON written under the former key no longer matches. A message with `out_of_room_mention`
// set comes back with it false, and so does not compare equal to the original.
Value Codec<models::XmppMessage>::encode(const models::XmppMessage& v) {
  return encode_object(v, models::kXmppMessageMembers);
}

// Gives either a complete message or an error, not a half-filled record. The checks run from the
// outside in: the value must be an object, it must have the key, the id must decode, and then the
// other members are read. For example, {"id": "m1"} ends at the second check with a missing-field
// error for "chat_id".
base::Result<models::XmppMessage> Codec<models::XmppMessage>::decode(const Value& v,
                                                                     const ReadContext& context) {
  // A message cannot exist without its chat id: read it first, then the rest.
  if (!v.is_object()) return type_error("an object", v);
  // The object check has already returned for arrays, strings and the like, so those are reported
  // as a wrong type and not as a missing field.
  auto it = v.find("chat_id");
  // This must come before the iterator is dereferenced below. An absent key gets its own error,
  // distinct from a key whose value is no valid id.
  if (it == v.end()) return detail::missing_field("chat_id");
  auto chat_id = Codec<models::ChatId>::decode(*it, context);
  // The id's codec is not told which field it reads for, so the name is supplied here.
  if (!chat_id) return detail::in_field(std::move(chat_id.error()), "chat_id");
  // Only the chat id is given; the other members start from their initialisers, such as
  // MessageType::Unknown, empty strings and empty optionals. Members outside the table keep these
  // values. The local `chat_id` is moved from here and must not be read afterwards.
  models::XmppMessage message{.chat_id = std::move(*chat_id)};
  // The table lists `chat_id` as well, as a required member, so the whole object is handed over
  // and not just what remains.
  auto read = decode_members(v, message, models::kXmppMessageMembers, context);
  // One failing member discards the whole message, including the fields already filled in.
  if (!read) return read.error();
  return message;
}

}  // namespace tessarin_core::json_form
