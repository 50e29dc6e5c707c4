#pragma once

// The session client: how the application layer reaches the live session without holding the
// session actor's state. A Client is a copy of the values in the SESSION cell (identity, the two
// pools, the session actor's address); it stays usable after the cell changes, talking to what
// it was built with. Part of tessarin_session::session.
//
//   auto client = Client::session();            // "no active XMPP session" when none
//   auto path = co_await client->download_attachment(url, destination);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/models.hpp"
#include "tessarin_session/actor/messages/facade.hpp"
#include "tessarin_session/actor/messages/mam_query.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "tessarin_session/session.hpp"

namespace tessarin_session::session {

// The session actor's messages that the client forwards, one recipient each. A message whose
// handler the actor does not have has none: the method fails as on a closed mailbox, and a send
// without reply is dropped.
template <class M>
using SessionRecipient = std::optional<rt::Recipient<M>>;

template <class M, class A>
SessionRecipient<M> recipient_if_handled(const rt::Addr<A>& session) {
  if constexpr (requires(A & a, M m, typename A::Context & c) { a.handle(std::move(m), c); }) {
    return rt::Recipient<M>(session);
  } else {
    return std::nullopt;
  }
}

struct SessionRecipients {
  SessionRecipient<actor::messages::QueryMam> query_mam;
  SessionRecipient<actor::messages::MarkDisplayed> mark_displayed;
  SessionRecipient<actor::messages::FetchRoomMentionPermissions> room_mention_permissions;
  SessionRecipient<actor::messages::DiscoInfo> disco_info;
  SessionRecipient<actor::messages::ResolveMucRoomInfo> muc_room_info;
  SessionRecipient<actor::messages::FetchContactAvatars> contact_avatars;
  SessionRecipient<actor::messages::FetchAvatar> fetch_avatar;
  SessionRecipient<actor::messages::FetchContactLanguages> contact_languages;
  SessionRecipient<actor::messages::SetOwnAvatar> own_avatar;
  SessionRecipient<actor::messages::PublishOwnLanguage> own_language;
  SessionRecipient<actor::messages::SetRoomAvatar> room_avatar;

  template <class A>
  static SessionRecipients of(const rt::Addr<A>& session) {
    namespace m = actor::messages;
    return SessionRecipients{
        .query_mam = recipient_if_handled<m::QueryMam>(session),
        .mark_displayed = recipient_if_handled<m::MarkDisplayed>(session),
        .room_mention_permissions = recipient_if_handled<m::FetchRoomMentionPermissions>(session),
        .disco_info = recipient_if_handled<m::DiscoInfo>(session),
        .muc_room_info = recipient_if_handled<m::ResolveMucRoomInfo>(session),
        .contact_avatars = recipient_if_handled<m::FetchContactAvatars>(session),
        .fetch_avatar = recipient_if_handled<m::FetchAvatar>(session),
        .contact_languages = recipient_if_handled<m::FetchContactLanguages>(session),
        .own_avatar = recipient_if_handled<m::SetOwnAvatar>(session),
        .own_language = recipient_if_handled<m::PublishOwnLanguage>(session),
        .room_avatar = recipient_if_handled<m::SetRoomAvatar>(session),
    };
  }
};

// The contact's JID, display name and avatar URL.
tessarin_proto::models::Contact contact_row_to_contact(tessarin_data::db::roster::ContactRow row);
tessarin_proto::models::Group group_row_to_group(tessarin_data::db::roster::GroupRow row);

// The "after_ts" of a history page's parameters: a signed 64-bit decimal with an optional "+";
// none when absent or not such a number.
std::optional<std::int64_t> history_after_ts(const std::map<std::string, std::string>& params);

// The page size of an archive query: "rsm_max" as a signed 32-bit decimal with an optional
// sign; 30 when absent, empty, only a sign, with another character, or out of range.
std::int32_t mam_page_size(const std::map<std::string, std::string>& filters);

class Client {
 public:
  // A copy of the session in SESSION; fails with "no active XMPP session" when it is empty.
  static base::Result<Client> session();
  explicit Client(const SessionState& state);
  // With the given recipients in place of the session actor's own.
  Client(const SessionState& state, SessionRecipients recipients);

  const std::string& account() const { return account_; }
  const std::string& own_jid() const { return own_jid_; }

  rt::Task<std::string> get_own_jid() const;
  rt::Task<std::string> current_known_profile() const;

  // Private values are not kept: a read yields none, a write stores nothing.
  rt::Task<base::Result<std::optional<std::string>>> load_private_value(std::string ns,
                                                                        std::string key) const;
  rt::Task<base::Result<void>> store_private_value(std::string ns, std::string key,
                                                   std::string value) const;

  // Forwarded to the session actor; each fails with "<message> mailbox error: " when it cannot
  // be delivered, and passes the handler's answer on unchanged.
  // The chat id (a bare JID or an occupant's full JID) must parse: "invalid chat id <text>".
  rt::Task<base::Result<tessarin_core::controller::SimpleResponse>> mark_displayed(
      std::string chat_id, std::string message_id) const;
  // Which roles of the room may use group mentions, a stored answer allowed.
  rt::Task<base::Result<std::optional<tessarin_core::models::RoomMentionPermissions>>>
  room_mention_permissions(std::string room) const;
  // The features of the entity's disco#info (cached first); none without an answer.
  rt::Task<base::Result<std::vector<std::string>>> disco_features(std::string jid) const;
  // Fails with "muc_room_info_bulk mailbox error: ".
  rt::Task<base::Result<std::map<std::string, tessarin_core::models::MucRoomInfo>>>
  muc_room_info_bulk(std::vector<std::string> rooms) const;
  // Fails with "contact_avatars_bulk mailbox error: ".
  rt::Task<base::Result<std::map<std::string, std::string>>> contact_avatars_bulk(
      std::vector<std::string> jids) const;

  // Sent without waiting; lost when the session actor is gone.
  void fetch_contact_avatar(std::string jid) const;
  void fetch_contact_languages(std::string jid) const;
  // The image file's path.
  void set_own_avatar(std::string path) const;
  void clear_own_avatar() const;
  void set_own_language(std::string language) const;
  void set_room_avatar(std::string room, std::string path) const;

  // One page of the chat's messages (merged attachments left out), at most `limit`, from the
  // read pool. "after_ts" (signed Unix seconds): those at or after it, oldest first, and it
  // wins over "before_uid" (a uid, stanza id or origin id): those older than that message,
  // newest first. Neither (or a "before_uid" that cannot be loaded, with a warning): the newest,
  // newest first. Fails with "history_get_for_session db error: ".
  rt::Task<base::Result<std::vector<tessarin_core::models::XmppMessage>>> history_get_for_session(
      std::string chat_id, std::int64_t limit, std::map<std::string, std::string> params) const;
  // Marks every chat with unread messages displayed up to its newest message (a chat without
  // one is left); a failing chat is logged and the others go on. Fails with
  // "mark_all_chats_read db error: " when the chats cannot be read.
  rt::Task<base::Result<void>> mark_all_chats_read() const;
  // The account's contacts and bookmarked group chats, by JID.
  rt::Task<base::Result<std::vector<tessarin_proto::models::Contact>>> get_contacts() const;
  rt::Task<base::Result<std::vector<tessarin_proto::models::Group>>> get_groups() const;

  // Fetches an attachment into `destination` (whose folder must exist) and gives that path. An
  // "aesgcm://" address is fetched over https and decrypted on the way, its tag checked. The
  // body streams into a temporary file beside the destination, which replaces the destination
  // only when the whole body arrived (and its tag checked): a failure leaves no file behind.
  // Only http and https are fetched, also after redirects. Errors name the https address, never
  // the key: "build HTTP client: ", "download <url>: ", "read body from <url>: ", the
  // decryption's error, "write attachment <path>: ".
  rt::Task<base::Result<std::string>> download_attachment(std::string url,
                                                          std::string destination) const;

  // One archive page for the history loader: the query built from the filters ("rsm_before",
  // "rsm_after", "rsm_max", "mam_with", "mam_start") with a 20 s time-out, and the page's span
  // recorded in the archive ledger under `own_archive_jid` when it has ids and times at both
  // ends and no with-filter (a failed record is only logged). `archive_jid` is empty for the
  // account's own archive. Fails with "QueryMam mailbox error: " or the query's error.
  rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> mam_sync_for_session(
      std::string archive_jid, std::string own_archive_jid,
      std::map<std::string, std::string> filters) const;

 private:
  std::string account_;
  std::string own_jid_;
  tessarin_data::db::Pool write_pool_;
  tessarin_data::db::Pool read_pool_;
  rt::Addr<actor::XmppActor> actor_;
  SessionRecipients recipients_;
};

}  // namespace tessarin_session::session
