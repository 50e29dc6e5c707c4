/*
 * Runs one connection from taking the io lock to the orderly end of its stream. spawn_owner starts
 * the teardown of a previous owner, the owner task and its monitor as separate tasks;
 * run_owner_task gets the lock, and own_stream then loads the stored state and the login
 * configuration, builds the client and runs the loop. The inputs live in run_owner_task's frame
 * and the later steps borrow from them, so that frame has to last until the loop has ended.
 */
#include "tessarin_session/actor/owner_task.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "rt/clock.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_session/actor/owner_end.hpp"
#include "tessarin_session/actor/owner_lock.hpp"
#include "tessarin_session/actor/owner_loop.hpp"
#include "tessarin_session/actor/owner_setup.hpp"

namespace tessarin_session::actor {

namespace {

using tessarin_proto::managed_client::AuthConfig;
using tessarin_proto::transport::OutboundItem;

constexpr std::string_view kStreamEnded = "the stream has ended";

void log_attempt(const OwnerTaskInputs& in, ConnectionMethod method, bool resume_attempted,
                 const AuthConfig& auth) {
  const auto& fast = auth.fast_credential;
  // Without a credential this is false; with one, an expiry equal to the current whole second
  // already counts as expired.
  const bool expired = fast && fast->expiry <= std::chrono::time_point_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now());
  base::log::debug(kLogTarget,
                   "XMPP authentication attempt: account={} transport={} resume_attempted={} "
                   "force_fresh={} fast_present={} fast_mechanism={} fast_expired={} "
                   "request_fast_token={} inline_sm={}",
                   in.account, method_label(method), resume_attempted, in.force_fresh,
                   fast.has_value(), fast ? fast->mechanism : "none", expired,
                   auth.request_fast_token, auth.inline_sm);
}

// Sets the stream up, runs the loop and ends it. Nothing when the login configuration cannot be
// loaded: the stream is not started.
rt::Task<void> own_stream(OwnerTaskInputs& in, OwnerLock& held) {
  auto loading = load_owner_sm_snapshot(in.account, in.force_fresh);
  std::optional<xmpp::sm::Snapshot> snapshot = co_await std::move(loading);
  // Read now because the snapshot is moved into the client further down.
  const bool resume_attempted = snapshot.has_value();
  std::string domain = owner_domain(in.account);
  auto resolving = resolve_owner_conn_method(domain, resume_attempted, in.server);
  const ConnectionMethod method = co_await std::move(resolving);

  auto configuring = tessarin_proto::managed_client::load_auth_config(in.account, in.password);
  base::Result<AuthConfig> auth = co_await std::move(configuring);
  if (!auth) {
    base::log::error(kLogTarget, "xmpp owner task: load authentication profile failed: {}",
                     auth.error().to_string());
    // The stream is never started; io.lock goes with the task, and nothing is signalled.
    drop_unwritten(held.early, in.outbound, in.session, "no login configuration");
    co_return;
  }
  log_attempt(in, method, resume_attempted, *auth);

  rt::Executor executor = co_await boost::asio::this_coro::executor;
  auto client = tessarin_proto::managed_client::build_managed_client(
      executor, in.full_jid, *auth, std::move(snapshot), method, in.server.for_method(method),
      /*request_acks=*/true);
  // The session gets the stream-management cell before the loop starts. The result is ignored, so
  // a failed send does not stop the stream.
  auto setting = in.session.set_sm_cell.send(messages::SetSmCell{client.cells.sm});
  (void)co_await std::move(setting);

  // The loop only points at in.outbound, while early and auth are moved into it: from here on
  // held.early and *auth must not be used.
  OwnerLoop loop{.executor = executor,
                 .client = std::move(client),
                 .early = std::move(held.early),
                 .outbound = &in.outbound,
                 .server_max = std::nullopt,
                 .account = in.account,
                 .domain = std::move(domain),
                 .full_jid = in.full_jid,
                 .auth = std::move(*auth),
                 .server = in.server,
                 .session = in.session,
                 .data_usage = in.data_usage,
                 .outbound_counter = in.outbound_counter,
                 .stats = owner_stats::OwnerStats(rt::now()),
                 .flags = OwnerFlags{.starttls_in_use = method == ConnectionMethod::StartTls,
                                     .resume_attempted = resume_attempted}};
  auto running = run_stream_loop(loop);
  co_await std::move(running);
  // Items left unwritten are dealt with before finish_owner_task takes over the lock; the early
  // ones are in loop.early now, no longer in held.early.
  drop_unwritten(loop.early, in.outbound, in.session, kStreamEnded);
  auto finishing = finish_owner_task(loop, std::move(held.lock), in.owner_exit);
  co_await std::move(finishing);
}

}  // namespace

// Takes the inputs by value so that the coroutine frame owns them; own_stream works on references
// to them and to the lock.
rt::Task<void> run_owner_task(OwnerTaskInputs in) {
  base::log::debug(kLogTarget, "xmpp owner task: started");
  auto acquiring =
      acquire_owner_io_lock(in.outbound, in.owner_exit, in.session, in.previous_owner_tearing_down);
  std::optional<OwnerLock> held = co_await std::move(acquiring);
  // Without the lock no stream is set up.
  if (!held) co_return;
  auto owning = own_stream(in, *held);
  co_await std::move(owning);
}

rt::AbortHandle spawn_owner(rt::Executor executor, OwnerTaskInputs inputs,
                            std::optional<PreviousOwner> previous) {
  // Overwrites whatever the caller set, so the flag agrees with the previous argument.
  inputs.previous_owner_tearing_down = previous.has_value();
  // Copied before inputs is moved into the owner task, because the monitor needs it as well.
  SessionLink session = inputs.session;
  if (previous) {
    rt::spawn_detached(executor,
                       teardown_previous_owner(std::move(previous->sender), previous->task));
  }
  rt::JoinHandle<void> owner = rt::spawn(executor, run_owner_task(std::move(inputs)));
  // Taken first, since the join handle is moved into the monitor on the next line.
  rt::AbortHandle handle = owner.abort_handle();
  rt::spawn_detached(executor, monitor_owner_task(std::move(owner), std::move(session)));
  return handle;
}

}  // namespace tessarin_session::actor
