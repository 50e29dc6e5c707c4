/*
 * Forwards encryption requests to the session through the recipients held in the actor's link and
 * turns the outcome into a reply record. Mode changes go through change_encryption, which
 * publishes the session's record only if that record reports success. OMEMO maintenance first
 * passes local checks against the database, then asks the session, and ends in
 * trust_update_payload, which publishes the change or carries the error text. A missing link and a
 * failed delivery are therefore ordinary answers to the caller, not broken tasks.
 */
#include "tessarin_app/commands/encryption.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_crypto::omemo::device::OmemoNamespace;

// Requests name the protocol by these exact strings; the comparison is case-sensitive, so
// "URN:XMPP:OMEMO:2" is refused.
constexpr std::string_view kOmemo2Namespace = "urn:xmpp:omemo:2";
constexpr std::string_view kLegacyNamespace = "eu.siacs.conversations.axolotl";

// The record of an encryption request that did not reach the session.
models::EncryptionInfo encryption_failure(models::ChatId chat_id, std::string message,
                                          std::string state) {
  // The mode is left at its default, because no session reported one.
  return models::EncryptionInfo{.chat_id = std::move(chat_id),
                                .state = std::move(state),
                                .message = std::move(message),
                                .success = false};
}

// Sends a mode change and announces the session's record when it succeeded.
template <class M>
rt::Task<models::EncryptionInfo> change_encryption(XmppRecipient<M> session,
                                                   rt::Addr<events::EventBus> bus, M message) {
  // Copied before the message is moved into the send, since the failure record below still needs
  // the chat.
  models::ChatId chat_id = message.chat;
  if (!session) {
    co_return encryption_failure(std::move(chat_id), std::string(kXmppActorUnavailable), "error");
  }
  // The message is given away here; after this line only the copied chat id may be used.
  auto asking = session->send(std::move(message));
  auto reply = co_await std::move(asking);
  if (!reply) co_return encryption_failure(std::move(chat_id), reply.error().to_string(), "error");
  // Arrival of a reply is not enough: a record with success false is returned to the caller
  // unchanged but not published. The event takes a copy because the record itself is moved out
  // afterwards.
  if (reply->success)
    bus.do_send(events::PublishEvent::from(events::ChatEncryptionModeChanged{.info = *reply}));
  co_return std::move(*reply);
}

// An OMEMO request to the session: its error answer or failed delivery as an error.
template <class M>
rt::Task<base::Result<void>> ask_omemo(rt::Recipient<M> session, M message) {
  auto asking = session.send(std::move(message));
  auto reply = co_await std::move(asking);
  // The reply is a result inside a result. The outer one fails when the request could not be
  // delivered or answered, for example because the session's mailbox is closed; the inner one is
  // the session's own verdict and is passed on as it is.
  if (!reply) co_return std::move(reply.error());
  co_return std::move(*reply);
}

// Refuses a group chat with `refusal`, unless the chat is the note-to-self chat.
rt::Task<base::Result<void>> refuse_group(std::string account, std::string chat,
                                          std::string_view refusal) {
  // The database is opened before the note-to-self test, so a failure to open it is an error for
  // that chat as well. `refusal` is only a view held across the suspensions, so its text must
  // outlive the task; the callers here pass string literals.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  // The user's own chat passes without a group lookup, so it needs no stored chat row.
  if (chat == account) co_return base::ok();
  auto asking = tessarin_data::db::chat::chat_is_group(std::move(*pool), std::move(account), chat);
  auto is_group = co_await std::move(asking);
  if (!is_group) co_return std::move(is_group.error());
  if (*is_group) co_return base::fail(std::string(refusal));
  co_return base::ok();
}

// A maintenance request for a contact: refused for a group (not for the note-to-self chat)
// with `refusal`, then sent; `note` is the success's remark.
template <class M>
rt::Task<base::Result<std::string>> contact_omemo_request(std::string account, std::string chat,
                                                          std::string_view refusal,
                                                          XmppRecipient<M> session, M message,
                                                          std::string note) {
  auto checking = refuse_group(std::move(account), std::move(chat), refusal);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::move(checked.error());
  // Reached only by chats that passed the check; from here on a contact needs a live session.
  if (!session) co_return base::fail(std::string(kXmppActorUnavailable));
  auto asking = ask_omemo(*session, std::move(message));
  auto done = co_await std::move(asking);
  if (!done) co_return std::move(done.error());
  co_return note;
}

rt::Task<base::Result<std::string>> retry_fingerprint(
    std::string account, models::ChatId chat_id, std::string contact, std::string namespace_,
    XmppRecipient<session_messages::RetryOmemoFingerprint> retry) {
  // Has no value yet: each branch below either sets it or ends the task, so it is set wherever it
  // is used.
  OmemoNamespace ns;
  if (namespace_ == kOmemo2Namespace) {
    ns = OmemoNamespace::Omemo2;
  } else if (namespace_ == kLegacyNamespace) {
    ns = OmemoNamespace::Legacy;
  } else {
    co_return base::fail("invalid OMEMO namespace");
  }
  // Tested after the namespace and before the database is opened: a bad namespace is reported even
  // offline, and an offline request is not checked for the owner of the device.
  if (!retry) co_return base::fail(std::string(kXmppActorUnavailable));
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  // Account and contact are passed as copies; the contact is needed again for the request below.
  // The session is asked only after this check, so a device owner outside the chat never reaches
  // it.
  auto validating = handlers_chat::validate_omemo_review_contact(std::move(*pool), account,
                                                                 chat_id.str(), contact);
  auto valid = co_await std::move(validating);
  if (!valid) co_return std::move(valid.error());
  auto asking = ask_omemo(
      *retry, session_messages::RetryOmemoFingerprint{.jid = std::move(contact), .namespace_ = ns});
  auto done = co_await std::move(asking);
  if (!done) co_return std::move(done.error());
  // Success carries no remark, unlike a session reset, whose note is shown in the reply.
  co_return std::string();
}

}  // namespace

namespace handlers_chat {

// Consumes the outcome: its string becomes the note on success, its error text the message on
// failure. Nothing is published on failure, so listeners hear of a chat only after a request went
// through.
models::OmemoTrustUpdatePayload trust_update_payload(const rt::Addr<events::EventBus>& bus,
                                                     models::ChatId chat_id,
                                                     base::Result<std::string> outcome) {
  if (!outcome) {
    return models::OmemoTrustUpdatePayload{
        .success = false, .chat_id = std::move(chat_id), .message = outcome.error().to_string()};
  }
  // The chat id is copied into the event before it is moved into the reply, and the event is sent
  // before the caller has its answer.
  bus.do_send(events::PublishEvent::from(events::OmemoTrustChanged{.chat_id = chat_id.str()}));
  return models::OmemoTrustUpdatePayload{
      .success = true, .chat_id = std::move(chat_id), .note = std::move(*outcome)};
}

// Decides by the kind of chat. In a direct chat the contact must equal the chat, so "bob@x"
// accepts "bob@x" and refuses "carol@x". In a group the contact must be in the stored member list,
// so a member "carol@x" passes. Addresses are compared as plain strings, and both sides must be
// spelled alike.
rt::Task<base::Result<void>> validate_omemo_review_contact(tessarin_data::db::Pool pool,
                                                           std::string account, std::string chat,
                                                           std::string contact) {
  // Stays false for the note-to-self chat, which then takes the direct-chat rule and accepts just
  // the account's own address.
  bool is_group = false;
  if (chat != account) {
    auto asking = tessarin_data::db::chat::chat_is_group(pool, account, chat);
    auto group = co_await std::move(asking);
    if (!group) co_return std::move(group.error());
    is_group = *group;
  }
  if (!is_group) {
    if (contact == chat) co_return base::ok();
    co_return base::fail("OMEMO device does not belong to this contact");
  }
  // Last use of the pool and the account, so both are moved; the lookup above had to copy them.
  auto loading = tessarin_data::db::muc::load_members(std::move(pool), std::move(account), chat);
  auto members = co_await std::move(loading);
  if (!members) co_return std::move(members.error());
  if (std::ranges::find(*members, contact) != members->end()) co_return base::ok();
  co_return base::fail("OMEMO device does not belong to this group");
}

}  // namespace handlers_chat

// The cast holds only because the object is the base part of a CommandActor; calling it on a
// standalone Encryption would be undefined behaviour.
CommandActor& Encryption::self() {
  return static_cast<CommandActor&>(*this);
}

rt::Task<models::EncryptionInfo> Encryption::handle(messages::RequestChatEncryptionInfo m,
                                                    CommandContext&) {
  auto info = link_recipient(self().xmpp, &XmppLink::chat_encryption_info);
  if (!info)
    co_return encryption_failure(std::move(m.chat_id), std::string(kXmppActorUnavailable), "");
  // The chat id is copied, as the failure record may need it after the send. Nothing is published
  // here, since asking for the state changes nothing.
  auto asking = info->send(session_messages::GetChatEncryptionInfo{.chat = m.chat_id});
  auto reply = co_await std::move(asking);
  if (!reply) co_return encryption_failure(std::move(m.chat_id), reply.error().to_string(), "");
  co_return std::move(*reply);
}

rt::Task<models::EncryptionInfo> Encryption::handle(messages::SetChatEncryptionModeRequested m,
                                                    CommandContext&) {
  // Not a coroutine: the recipient, the bus and the message are handed by value to
  // change_encryption, whose task owns them, so it does not refer back to this call's parameters.
  return change_encryption(link_recipient(self().xmpp, &XmppLink::set_chat_encryption_mode),
                           self().event_bus,
                           session_messages::SetChatEncryptionMode{.chat = std::move(m.chat_id),
                                                                   .mode = std::move(m.mode)});
}

rt::Task<models::EncryptionInfo> Encryption::handle(messages::AutoDetectEncryptionRequested m,
                                                    CommandContext&) {
  // Recipient and bus are taken before the settings read suspends the task, so the request goes to
  // the session that was linked when the command began.
  auto detect = link_recipient(self().xmpp, &XmppLink::auto_detect_chat_encryption);
  rt::Addr<events::EventBus> bus = self().event_bus;
  // The settings are a file: read on the blocking pool when the command runs.
  auto reading = rt::spawn_blocking([] { return tessarin_core::settings::use_omemo2(); });
  const bool omemo2 = co_await std::move(reading);
  auto changing = change_encryption(std::move(detect), std::move(bus),
                                    session_messages::AutoDetectChatEncryption{
                                        .chat = std::move(m.chat_id), .omemo2_enabled = omemo2});
  co_return co_await std::move(changing);
}

rt::Task<models::OmemoTrustUpdatePayload> Encryption::handle(
    messages::RefreshOmemoDevicesRequested m, CommandContext&) {
  rt::Addr<events::EventBus> bus = self().event_bus;
  // The chat id is copied into both the check and the message, because the reply still needs it
  // after the await.
  auto refreshing = contact_omemo_request(
      self().account, m.chat_id.str(), "OMEMO device refresh is not available for groups",
      link_recipient(self().xmpp, &XmppLink::refresh_omemo_devices),
      session_messages::RefreshOmemoDevices{.jid = m.chat_id.str()}, "");
  auto outcome = co_await std::move(refreshing);
  co_return handlers_chat::trust_update_payload(bus, std::move(m.chat_id), std::move(outcome));
}

rt::Task<models::OmemoTrustUpdatePayload> Encryption::handle(
    messages::ResetOmemo2SessionsRequested m, CommandContext&) {
  rt::Addr<events::EventBus> bus = self().event_bus;
  auto resetting = contact_omemo_request(
      self().account, m.jid.str(), "OMEMO 2 session reset is only available for contact chats",
      link_recipient(self().xmpp, &XmppLink::reset_omemo2_sessions),
      session_messages::ResetOmemo2Sessions{.jid = m.jid}, "OMEMO 2 sessions reset");
  auto outcome = co_await std::move(resetting);
  // Logged before the outcome is moved into the reply; the caller receives the same error text.
  if (!outcome) {
    base::log::error(kHandlersChatLogTarget, "OMEMO 2 session reset for {} failed: {}", m.jid.str(),
                     outcome.error().to_string());
  }
  co_return handlers_chat::trust_update_payload(bus, models::ChatId{m.jid}, std::move(outcome));
}

rt::Task<models::OmemoTrustUpdatePayload> Encryption::handle(
    messages::RetryOmemoFingerprintRequested m, CommandContext&) {
  rt::Addr<events::EventBus> bus = self().event_bus;
  // Contact and namespace are moved, but the chat id is copied for use in the reply.
  auto retrying = retry_fingerprint(
      self().account, m.chat_id, std::move(m.contact_jid), std::move(m.namespace_),
      link_recipient(self().xmpp, &XmppLink::retry_omemo_fingerprint));
  auto outcome = co_await std::move(retrying);
  co_return handlers_chat::trust_update_payload(bus, std::move(m.chat_id), std::move(outcome));
}

}  // namespace tessarin_app::commands
