#pragma once

// The session client: how the application layer reaches the live session without holding the
// session actor's state. A Client is a copy of the values in the SESSION cell (identity, the two
// pools, the session actor's address); it stays usable after the cell changes, talking to what
// it was built with. Part of tessarin_session::session.
//
//   auto client = Client::session();            // "no active XMPP session" when none
//   auto path = co_await client->download_attachment(url, destination);

#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/models.hpp"
#include "tessarin_session/actor/messages/mam_query.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "tessarin_session/session.hpp"

namespace tessarin_session::session {

// The session actor's messages that the client forwards, one recipient each. A message whose
// handler the actor does not have has none: the method fails as on a closed mailbox.
struct SessionRecipients {
  std::optional<rt::Recipient<actor::messages::QueryMam>> query_mam;

  template <class A>
  static SessionRecipients of(const rt::Addr<A>& session) {
    SessionRecipients recipients;
    if constexpr (requires(A & a, actor::messages::QueryMam m, typename A::Context & c) {
                    a.handle(std::move(m), c);
                  }) {
      recipients.query_mam.emplace(session);
    }
    return recipients;
  }
};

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
