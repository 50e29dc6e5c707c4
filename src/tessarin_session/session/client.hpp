#pragma once

// The session client: how the application layer reaches the live session without holding the
// session actor's state. A Client is a copy of the values in the SESSION cell (identity, the two
// pools, the session actor's address); it stays usable after the cell changes, talking to what
// it was built with. Part of tessarin_session::session.
//
//   auto client = Client::session();            // "no active XMPP session" when none
//   auto path = co_await client->download_attachment(url, destination);

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "tessarin_session/session.hpp"

namespace tessarin_session::session {

class Client {
 public:
  // A copy of the session in SESSION; fails with "no active XMPP session" when it is empty.
  static base::Result<Client> session();
  explicit Client(const SessionState& state);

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

 private:
  std::string account_;
  std::string own_jid_;
  tessarin_data::db::Pool write_pool_;
  tessarin_data::db::Pool read_pool_;
  rt::Addr<actor::XmppActor> actor_;
};

}  // namespace tessarin_session::session
