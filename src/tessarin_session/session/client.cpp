// The session client's construction, identity and private values.

#include "tessarin_session/session/client.hpp"

#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::session {

base::Result<Client> Client::session() {
  // The local shared_ptr keeps the state alive while the client copies it, even if another thread
  // empties the cell meanwhile.
  std::shared_ptr<const SessionState> state = current();
  if (!state) return base::fail("no active XMPP session");
  return Client(*state);
}

// XmppActor must be a complete type here. With the forward declaration alone, the requires test in
// recipient_if_handled would be false and the recipients would come out empty.
Client::Client(const SessionState& state) : Client(state, SessionRecipients::of(state.actor)) {}

Client::Client(const SessionState& state, SessionRecipients recipients)
    : account_(state.account),
      own_jid_(state.own_jid),
      write_pool_(state.write_pool),
      read_pool_(state.read_pool),
      actor_(state.actor),
      recipients_(std::move(recipients)) {}

// The body reads the member through this, so the client must live until it has run.
rt::Task<std::string> Client::get_own_jid() const {
  co_return own_jid_;
}

rt::Task<std::string> Client::current_known_profile() const {
  co_return account_;
}

rt::Task<base::Result<std::optional<std::string>>> Client::load_private_value(std::string,
                                                                              std::string) const {
  // A success holding an empty optional, so callers see an absent key and not a failure.
  co_return std::optional<std::string>();
}

rt::Task<base::Result<void>> Client::store_private_value(std::string, std::string,
                                                         std::string) const {
  co_return base::ok();
}

}  // namespace tessarin_session::session
