/*
 * Writes chats as bare positional bytes and reads them back, with one tuple of member pointers
 * driving both directions after the id. The bytes carry no field names, so inserting, removing or
 * moving a tuple entry shifts what follows and makes existing cache data unreadable or misread. A
 * member left out of the tuple is not stored and comes back at its default. The four public
 * functions hand over to to_bytes and from_bytes, which use the specialisations here.
 */
#include <tuple>

#include "tessarin_core/binary_form.hpp"
#include "tessarin_core/models/chat.hpp"

namespace tessarin_core::binary_form {

// A chat id as its JID text; reading fails with the JID parser's error.
template <>
struct Binary<models::ChatId> {
  template <class W>
  static void write(W& w, const models::ChatId& id) {
    Binary<std::string>::write(w, id.str());
  }
  static base::Result<models::ChatId> read(Reader& r) {
    auto text = Binary<std::string>::read(r);
    if (!text) return text.error();
    // The written text is already normalised, so parsing it gives back an equal id. Text that is
    // valid UTF-8 but no JID fails here.
    return models::ChatId::from_str(*text);
  }
};

// Every field after the id, in order.
constexpr auto kChatFieldsAfterId = std::tuple{
    &models::XmppChat::name,
    &models::XmppChat::photo,
    &models::XmppChat::is_group,
    &models::XmppChat::notification_setting,
    &models::XmppChat::pinned,
    &models::XmppChat::discovered,
    &models::XmppChat::unread_count,
    &models::XmppChat::has_mention,
    &models::XmppChat::date,
    &models::XmppChat::read_receipt,
    &models::XmppChat::send_status,
    &models::XmppChat::last_message,
    &models::XmppChat::last_message_id,
    &models::XmppChat::last_message_sender_name,
    &models::XmppChat::last_message_is_outgoing,
    &models::XmppChat::last_message_type,
    &models::XmppChat::last_message_retracted,
    &models::XmppChat::last_message_retracted_by,
    &models::XmppChat::last_message_reply_to_id,
    &models::XmppChat::supports_attention,
    &models::XmppChat::last_message_timestamp,
    &models::XmppChat::last_message_mentioned_jids,
    &models::XmppChat::draft,
    &models::XmppChat::initial_history_syncing,
    &models::XmppChat::full_name,
    &models::XmppChat::push_name,
    &models::XmppChat::business_name,
    &models::XmppChat::name_updated_at,
    &models::XmppChat::room_title,
    &models::XmppChat::room_subject,
    &models::XmppChat::room_description,
    &models::XmppChat::room_nick,
    &models::XmppChat::room_autojoin,
    &models::XmppChat::room_join_pending,
    &models::XmppChat::muc_connected,
    &models::XmppChat::muc_syncing,
    &models::XmppChat::encrypted,
    &models::XmppChat::is_service,
    &models::XmppChat::closed,
    &models::XmppChat::presence_summary,
    &models::XmppChat::contact_presence_status,
    &models::XmppChat::receives_presence,
};

// Sharing the tuple keeps write and read in the same field order; only the id's place has to be
// kept in step by hand. With the present 42 tuple entries kMinEncodedSize is 8 + 42 = 50, and it
// follows the tuple when fields are added.
template <>
struct Binary<models::XmppChat> {
  // The id's length, and at least one byte for every other field.
  static constexpr std::size_t kMinEncodedSize =
      8 + std::tuple_size_v<decltype(kChatFieldsAfterId)>;

  template <class W>
  static void write(W& w, const models::XmppChat& chat) {
    Binary<models::ChatId>::write(w, chat.id);
    write_fields(w, chat, kChatFieldsAfterId);
  }
  static base::Result<models::XmppChat> read(Reader& r) {
    // A chat cannot exist without its id: read it first, then the rest.
    auto id = Binary<models::ChatId>::read(r);
    if (!id) return id.error();
    models::XmppChat chat{.id = std::move(*id)};
    // Fills chat in place. On failure the partly filled chat is dropped and only the error is
    // returned.
    auto rest = read_fields(r, chat, kChatFieldsAfterId);
    if (!rest) return rest.error();
    return chat;
  }
};

}  // namespace tessarin_core::binary_form

namespace tessarin_core::models {

// This call and the three below instantiate the Binary specialisations above, which therefore have
// to stay ahead of them in the file.
std::vector<std::uint8_t> encode_chat(const XmppChat& chat) {
  return binary_form::to_bytes(chat);
}

base::Result<XmppChat> decode_chat(std::span<const std::uint8_t> data) {
  return binary_form::from_bytes<XmppChat>(data);
}

std::vector<std::uint8_t> encode_chat_list(const std::vector<XmppChat>& chats) {
  return binary_form::to_bytes(chats);
}

base::Result<std::vector<XmppChat>> decode_chat_list(std::span<const std::uint8_t> data) {
  return binary_form::from_bytes<std::vector<XmppChat>>(data);
}

}  // namespace tessarin_core::models
