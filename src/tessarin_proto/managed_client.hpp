#pragma once

// The XMPP client of one connection attempt, built from what the system knows about the
// account: how the server is located (DNS SRV and the TLS mode), which resolver looks it up,
// the authentication (auth_config in managed_client_auth.hpp) and, for a resumption, the
// stream-management snapshot. The connection owner task drives the result; the same builder
// serves the Direct TLS attempt and the STARTTLS fallback.
//
//   auto auth = co_await load_auth_config(account, password);
//   auto client = build_managed_client(executor, jid, std::move(*auth), snapshot,
//                                      ConnectionMethod::DirectTls);
//   while (auto event = co_await client.events.receive()) { ... }

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "rt/executor.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "xmpp/client.hpp"
#include "xmpp/dns.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/sm.hpp"
#include "xmpp/tls.hpp"

namespace tessarin_proto::managed_client {

inline constexpr std::string_view kLogTarget = "tessarin_proto::managed_client";

// The stream settings of every stream: the silence after which the library probes the stream,
// the time a probe may stay unanswered, and the depth of the stream's and the worker's queues.
inline constexpr std::chrono::seconds kReadSilence{30};
inline constexpr std::chrono::seconds kResponseLimit{5};
inline constexpr std::size_t kQueueDepth = 16;

// How the server is reached.
enum class ConnectionMethod {
  // "_xmpps-client._tcp", port 5223 without a record: TLS from the first byte (XEP-0368).
  DirectTls,
  // "_xmpp-client._tcp", port 5222 without a record: plain TCP upgraded with STARTTLS.
  StartTls,
};

// "direct_tls" and "starttls": how the owner task records the method in app_state.
std::string_view key(ConnectionMethod method);
// The method of exactly one of the two keys (case-sensitive, no trimming); nothing otherwise.
std::optional<ConnectionMethod> connection_method_from_key(std::string_view key);

// The resolver for SRV and address lookups, from the system's resolver configuration (an
// empty one when it cannot be read), with hosts-file lookups off; nothing when it cannot be
// built.
std::optional<xmpp::dns::Resolver> build_resolver();

// Where the server is, when it is not where DNS points, and what to trust beside the system's
// certificate store: a private server, or the loopback server of the tests. Empty in normal
// use.
struct ServerOverride {
  std::optional<xmpp::dns::Endpoint> endpoint;
  xmpp::tls::Settings tls;
};

// The running client: the receiver of the stream's events, the worker's queue, the IQ
// response tracker, the worker's task and the shared cells (stream-management snapshot,
// fast-credential update, authentication outcome).
using ManagedClient = xmpp::client::Client;

// Spawns the client worker for `jid` (a full JID: its resource is bound) on `executor`, with
// the stream settings of every stream (30 s silence, 5 s response, queue depth 16). With a
// snapshot the worker resumes that session instead of binding a new one. With `request_acks`
// the server is asked to acknowledge each burst of sent stanzas (the connection owner tracks
// every send by its acknowledgement). Never fails: connection errors arrive as events.
ManagedClient build_managed_client(rt::Executor executor, const xmpp::FullJid& jid, AuthConfig auth,
                                   std::optional<xmpp::sm::Snapshot> resume,
                                   ConnectionMethod method, const ServerOverride& server = {},
                                   bool request_acks = false);

}  // namespace tessarin_proto::managed_client
