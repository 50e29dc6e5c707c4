#pragma once

// The state of one owner task's stream loop, which its reader, router, writer and statistics
// reporter share on the owner task's thread without locks, and the loop itself.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "tessarin_proto/managed_client.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/owner_stats.hpp"
#include "tessarin_session/actor/owner_task.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor {

// The inbound queue between the reader and the router.
inline constexpr std::size_t kInboundQueueDepth = 16384;

struct OwnerFlags {
  bool online_observed = false;
  bool starttls_in_use = false;
  bool resume_attempted = false;
  bool fell_back_to_starttls = false;
  // Read by the end of the task to choose how to finish.
  bool detach_requested = false;
  bool logout_requested = false;
  bool unexpected_end = false;
  bool fatal_disconnect = false;
};

struct OwnerLoop {
  rt::Executor executor;
  // Replaced by a new one on the STARTTLS fallback.
  tessarin_proto::managed_client::ManagedClient client;
  // What arrived while the task waited for io.lock, written first.
  std::deque<tessarin_proto::transport::OutboundItem> early;
  rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem>* outbound = nullptr;
  // The largest stanza the server accepts, once it announced one.
  std::optional<std::uint64_t> server_max;
  std::string account;
  std::string domain;
  xmpp::FullJid full_jid;
  // Kept current with the server's token updates, so that a rebuilt client uses them.
  tessarin_proto::managed_client::AuthConfig auth;
  ServerOverrides server;
  SessionLink session;
  std::optional<rt::Recipient<data_usage::RecordStanza>> data_usage;
  std::shared_ptr<std::atomic<std::uint64_t>> outbound_counter;
  owner_stats::OwnerStats stats;
  OwnerFlags flags;
};

// Runs the reader with the router and the statistics reporter until the reader has stopped and
// the router has drained what it could.
rt::Task<void> run_stream_loop(OwnerLoop& loop);

// Runs `background` (which never ends by itself) beside `work` until `work` ends, then cancels
// `background`. An exception of `work` propagates: it does not leave the caller waiting on
// `background` for ever.
rt::Task<void> run_beside(rt::Task<void> background, rt::Task<void> work);

}  // namespace tessarin_session::actor
