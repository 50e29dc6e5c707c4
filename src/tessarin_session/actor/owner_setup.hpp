#pragma once

// The owner task's stream set-up once it holds io.lock: whether the stored stream-management
// session is offered for resumption, and which transport is used. Both choices are recorded:
// the transport in app_state ("conn_method:" + domain, "active_conn_method"), the rest in the
// log.

#include <optional>
#include <string>
#include <string_view>

#include "rt/executor.hpp"
#include "tessarin_proto/managed_client.hpp"
#include "tessarin_session/actor/owner_task.hpp"
#include "xmpp/sm.hpp"

namespace tessarin_session::actor {

using tessarin_proto::managed_client::ConnectionMethod;

// The part of the account's bare JID after its first "@" and before any further one; empty
// without one.
std::string owner_domain(std::string_view account);
// "Direct TLS" or "STARTTLS".
std::string_view method_label(ConnectionMethod method);

// With `force_fresh` the stored session is deleted and none offered; otherwise the stored one
// unless the server's maximum resumption time has passed since it was saved.
rt::Task<std::optional<xmpp::sm::Snapshot>> load_owner_sm_snapshot(std::string account,
                                                                   bool force_fresh);

// Direct TLS when "_xmpps-client._tcp." + domain + "." has SRV records (or, with overrides,
// when one is given for Direct TLS); STARTTLS otherwise, also when the lookup fails.
rt::Task<ConnectionMethod> resolve_connection_method(std::string domain, ServerOverrides server);

// The method of this connection: a resumption keeps the method stored for the domain; else it
// is chosen anew and stored for the domain. Either way it is stored as the active one.
rt::Task<ConnectionMethod> resolve_owner_conn_method(std::string domain, bool resume_attempted,
                                                     ServerOverrides server);

// Records the method under "conn_method:" + domain and "active_conn_method"; failures are
// ignored.
rt::Task<void> persist_conn_method(std::string domain, ConnectionMethod method);

}  // namespace tessarin_session::actor
