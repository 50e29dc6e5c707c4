// The session client's requests to the session actor: those that wait for the handler's
// answer and those sent without waiting.

#include <utility>

#include "rt/actor.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_session::session {
namespace {

namespace messages = actor::messages;

// The handler's answer, or `failure` with the delivery error (a message without a handler is
// undeliverable as on a closed mailbox).
template <class M>
rt::Task<base::Result<typename M::Reply>> forward_to_session(SessionRecipient<M> recipient,
                                                             M message, std::string failure) {
  // The recipient, message and failure text are taken by value, so the coroutine frame owns them
  // across the suspension and needs nothing from the client that started it.
  if (!recipient) co_return base::fail(std::string(rt::kMailboxClosed)).context(std::move(failure));
  auto sending = recipient->send(std::move(message));
  auto replied = co_await std::move(sending);
  // Only a delivery failure gets the context text. Once delivered, the reply is handed on as it
  // is, including an error inside it when the reply type is itself a Result.
  if (!replied) co_return std::move(replied.error()).context(std::move(failure));
  co_return std::move(*replied);
}

// Nothing is reported back: neither a missing recipient nor the outcome of the send reaches the
// caller.
template <class M>
void post_to_session(const SessionRecipient<M>& recipient, M message) {
  if (recipient) recipient->do_send(std::move(message));
}

}  // namespace

rt::Task<base::Result<tessarin_core::controller::SimpleResponse>> Client::mark_displayed(
    std::string chat_id, std::string message_id) const {
  // The id is parsed before anything is sent, so a malformed one fails here and the actor never
  // sees it.
  auto chat = tessarin_core::models::ChatId::from_str(chat_id);
  if (!chat) co_return base::fail("invalid chat id " + chat_id);
  // Everything the request needs is copied before the first suspension: the client may end
  // while it waits.
  auto forwarding =
      forward_to_session(recipients_.mark_displayed,
                         messages::MarkDisplayed{std::move(*chat), account_, std::move(message_id)},
                         "MarkDisplayed mailbox error");
  co_return co_await std::move(forwarding);
}

rt::Task<base::Result<std::optional<tessarin_core::models::RoomMentionPermissions>>>
Client::room_mention_permissions(std::string room) const {
  // A plain function, not a coroutine: the recipient is copied and the room moved into the
  // forwarding task before this returns, so the returned task does not refer to the client. The
  // true is what allows a stored answer.
  return forward_to_session(recipients_.room_mention_permissions,
                            messages::FetchRoomMentionPermissions{std::move(room), true},
                            "FetchRoomMentionPermissions mailbox error");
}

rt::Task<base::Result<std::vector<std::string>>> Client::disco_features(std::string jid) const {
  auto asking = forward_to_session(recipients_.disco_info, messages::DiscoInfo{std::move(jid)},
                                   "DiscoInfo mailbox error");
  auto replied = co_await std::move(asking);
  // Three layers are peeled in order: the outer Result is the delivery, the inner one the
  // handler's own outcome, and the optional the answer. An empty optional becomes an empty list,
  // so a caller cannot tell a missing answer from an entity that lists no features. Dereferencing
  // in another order would touch a value that may not be there.
  if (!replied) co_return std::move(replied.error());
  if (!*replied) co_return std::move(replied->error());
  if (!**replied) co_return std::vector<std::string>();
  co_return std::move((**replied)->features);
}

rt::Task<base::Result<std::map<std::string, tessarin_core::models::MucRoomInfo>>>
Client::muc_room_info_bulk(std::vector<std::string> rooms) const {
  // The whole list travels in one message, so a single reply, or a single delivery error, covers
  // all rooms.
  return forward_to_session(recipients_.muc_room_info,
                            messages::ResolveMucRoomInfo{std::move(rooms)},
                            "muc_room_info_bulk mailbox error");
}

rt::Task<base::Result<std::map<std::string, std::string>>> Client::contact_avatars_bulk(
    std::vector<std::string> jids) const {
  // Same pattern as muc_room_info_bulk: one message for all JIDs, and a task that is independent
  // of the client's lifetime.
  return forward_to_session(recipients_.contact_avatars,
                            messages::FetchContactAvatars{std::move(jids)},
                            "contact_avatars_bulk mailbox error");
}

void Client::fetch_contact_avatar(std::string jid) const {
  post_to_session(recipients_.fetch_avatar, messages::FetchAvatar{std::move(jid), false});
}

void Client::fetch_contact_languages(std::string jid) const {
  post_to_session(recipients_.contact_languages, messages::FetchContactLanguages{std::move(jid)});
}

void Client::set_own_avatar(std::string path) const {
  post_to_session(recipients_.own_avatar, messages::SetOwnAvatar{std::move(path)});
}

void Client::clear_own_avatar() const {
  // The same message type and recipient as in set_own_avatar, but with no path filled in; that
  // absence is the request to clear.
  post_to_session(recipients_.own_avatar, messages::SetOwnAvatar{});
}

void Client::set_own_language(std::string language) const {
  post_to_session(recipients_.own_language, messages::PublishOwnLanguage{std::move(language)});
}

void Client::set_room_avatar(std::string room, std::string path) const {
  post_to_session(recipients_.room_avatar,
                  messages::SetRoomAvatar{std::move(room), std::move(path)});
}

}  // namespace tessarin_session::session
