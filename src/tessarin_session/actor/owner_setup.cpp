/*
 * Settles how the owner task connects: which stored session it offers, and whether it uses Direct
 * TLS or STARTTLS. resolve_owner_conn_method prefers the method stored for the domain when a
 * resumption is attempted, and otherwise asks resolve_connection_method, which looks at the
 * overrides and then at DNS. The choice is written to app_state, where the next resumption finds
 * it. A database that does not open is no obstacle: the choice is then made without it and not
 * recorded.
 */
#include "tessarin_session/actor/owner_setup.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_session/actor/detach_stash.hpp"

namespace tessarin_session::actor {

namespace {

namespace app_state = tessarin_data::db::app_state;
using tessarin_proto::managed_client::ServerOverride;

constexpr std::string_view kActiveConnMethod = "active_conn_method";

std::string conn_method_key(std::string_view domain) {
  return "conn_method:" + std::string(domain);
}

// Stores the method's key under `key`; failures are ignored.
rt::Task<void> store_method(tessarin_data::db::Pool pool, std::string key,
                            ConnectionMethod method) {
  auto setting = app_state::set(std::move(pool), std::move(key),
                                std::string(tessarin_proto::managed_client::key(method)));
  (void)co_await std::move(setting);
}

}  // namespace

ServerOverride ServerOverrides::for_method(ConnectionMethod method) const {
  const auto& chosen = method == ConnectionMethod::DirectTls ? direct_tls : starttls;
  // Without an override for this method the result is a default-constructed one, so callers need
  // no check of their own.
  return chosen.value_or(ServerOverride{});
}

std::string owner_domain(std::string_view account) {
  const std::size_t at = account.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = account.substr(at + 1);
  // Without a second "@", find gives npos and substr keeps the whole rest. "a@b@c" yields "b", and
  // "a@b" yields "b" as well.
  return std::string(rest.substr(0, rest.find('@')));
}

std::string_view method_label(ConnectionMethod method) {
  return method == ConnectionMethod::DirectTls ? "Direct TLS" : "STARTTLS";
}

rt::Task<std::optional<xmpp::sm::Snapshot>> load_owner_sm_snapshot(std::string account,
                                                                   bool force_fresh) {
  if (force_fresh) {
    // The stored state is cleared before the caller goes on, so a later load does not find the old
    // session.
    auto clearing = tessarin_proto::sm::clear(std::move(account));
    co_await std::move(clearing);
    base::log::info(kLogTarget,
                    "force-fresh reconnect: cleared SM session under io.lock; full enable+bind");
    co_return std::nullopt;
  }
  auto loading = tessarin_proto::sm::load_resumable(std::move(account));
  std::optional<tessarin_proto::sm::SmState> state = co_await std::move(loading);
  if (!state) co_return std::nullopt;
  base::log::debug(kLogTarget, "resuming shared SM session (previd={} h={})",
                   previd_tag(state->previd), state->inbound_h);
  co_return state->to_snapshot();
}

rt::Task<ConnectionMethod> resolve_connection_method(std::string domain, ServerOverrides server) {
  // Any override settles the choice without a DNS lookup. Direct TLS wins when both are given;
  // with only a STARTTLS one the result is STARTTLS.
  if (!server.empty()) {
    co_return server.direct_tls ? ConnectionMethod::DirectTls : ConnectionMethod::StartTls;
  }
  std::optional<xmpp::dns::Resolver> resolver = tessarin_proto::managed_client::build_resolver();
  if (!resolver) co_return ConnectionMethod::StartTls;
  // The final dot makes the name fully qualified, so that no search domain is appended.
  auto lookup = resolver->lookup_srv("_xmpps-client._tcp." + domain + ".");
  auto records = co_await std::move(lookup);
  if (!records || records->empty()) co_return ConnectionMethod::StartTls;
  co_return ConnectionMethod::DirectTls;
}

rt::Task<ConnectionMethod> resolve_owner_conn_method(std::string domain, bool resume_attempted,
                                                     ServerOverrides server) {
  const std::string key = conn_method_key(domain);
  std::optional<ConnectionMethod> stored;
  // Only a resumption looks at the stored method. A database that does not open, a failed read or
  // a missing value leaves `stored` empty, and the method is chosen as for a fresh stream.
  if (resume_attempted) {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (pool) {
      auto reading = app_state::get(*pool, key);
      auto value = co_await std::move(reading);
      if (value && *value) {
        stored = tessarin_proto::managed_client::connection_method_from_key(**value);
      }
    }
  }
  ConnectionMethod method;
  if (stored) {
    // The overrides are not consulted on this path; the stored method alone decides.
    method = *stored;
  } else {
    auto choosing = resolve_connection_method(domain, std::move(server));
    method = co_await std::move(choosing);
  }
  // The domain's own entry was just read and already holds this method, so only the active one is
  // written. A newly chosen method goes under both keys.
  if (stored) {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (pool) {
      auto storing = store_method(*pool, std::string(kActiveConnMethod), method);
      co_await std::move(storing);
    }
  } else {
    auto persisting = persist_conn_method(domain, method);
    co_await std::move(persisting);
  }
  base::log::info(kLogTarget, "connecting via {} ({})", method_label(method), domain);
  co_return method;
}

rt::Task<void> persist_conn_method(std::string domain, ConnectionMethod method) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // The two entries are written one after the other, and a failure of the first does not keep the
  // second from being tried.
  auto storing = store_method(*pool, conn_method_key(domain), method);
  co_await std::move(storing);
  auto storing_active = store_method(*pool, std::string(kActiveConnMethod), method);
  co_await std::move(storing_active);
}

}  // namespace tessarin_session::actor
