/*
 * Gathers what is known about the account's server and push setup from the actor, the session, the
 * database and the settings file. The provider request copies what it needs from the actor into a
 * task, which then asks its sources one after another and fills a single payload. A source that
 * fails or is missing leaves empty or default values and does not stop the rest. The server info
 * request is simpler and passes on the session's answer alone.
 */
#include "tessarin_app/commands/provider.hpp"

#include <optional>
#include <utility>

#include "rt/blocking.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/unifiedpush.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_proto/managed_client.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_proto/sm/push_groupchat_filter.hpp"
#include "tessarin_session/actor/owner_setup.hpp"

namespace tessarin_app::commands {
namespace {

namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::models::ProviderFeatureSupport;
using tessarin_core::models::ProviderInfoPayload;
using tessarin_core::models::PushPreconditionResult;
using tessarin_core::models::ServerInfoSummary;

// The session's answer, or the empty value when there is no session or it cannot answer.
template <class M>
rt::Task<rt::reply_t<M>> provider_session_answer(std::optional<rt::Recipient<M>> session) {
  // The caller gets the same empty value here as after a failed send, so it cannot tell a missing
  // session from one that did not answer.
  if (!session) co_return rt::reply_t<M>{};
  auto request = session->send(M{});
  auto reply = co_await std::move(request);
  if (!reply) co_return rt::reply_t<M>{};
  co_return std::move(*reply);
}

// The cached software and addresses of the account's server, under the domain alone when
// none are cached or the database fails.
rt::Task<ServerInfoSummary> cached_server_summary(std::string account) {
  ServerInfoSummary summary{.domain = std::string(account_domain(account))};
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return summary;
  auto reading = tessarin_data::db::disco::cached_server_info(*pool, account, summary.domain);
  auto cached = co_await std::move(reading);
  // Covers both a failed read and a server with nothing cached. The summary then goes back with
  // just its domain.
  if (!cached || !*cached) co_return summary;
  // Refers into `cached`, which lives until the task ends, so the lists below can be moved out
  // instead of copied.
  tessarin_data::db::disco::CachedServerInfo& info = **cached;
  summary.friendly_name = info.friendly_name.value_or("");
  summary.software_name = info.software_name.value_or("");
  summary.software_version = info.software_version.value_or("");
  summary.software_os = info.software_os.value_or("");
  summary.abuse = std::move(info.abuse);
  summary.admin = std::move(info.admin);
  summary.support = std::move(info.support);
  summary.security = std::move(info.security);
  summary.feedback = std::move(info.feedback);
  co_return summary;
}

// The own JID, connection method and stream limits the session stored; a key that is not
// stored, or cannot be read, leaves its field as it is.
rt::Task<void> add_stored_stream_facts(ServerInfoSummary& summary, const std::string& account) {
  // The account's own address is the fallback, set before the database is opened so that it stands
  // even if opening fails.
  if (auto own = tessarin_core::models::parse_jid<xmpp::Jid>(account)) {
    summary.own_jid = own->str();
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto reading_bound = tessarin_data::db::app_state::get(*pool, "bound_jid");
  auto bound = co_await std::move(reading_bound);
  // A stored address replaces the fallback even when it does not parse: the field is then emptied
  // and does not go back to the account.
  if (bound && *bound) {
    auto parsed = tessarin_core::models::parse_jid<xmpp::Jid>(**bound);
    summary.own_jid = parsed ? std::optional(parsed->str()) : std::nullopt;
  }
  auto reading_method = tessarin_data::db::app_state::get(*pool, "active_conn_method");
  auto method = co_await std::move(reading_method);
  if (method && *method) {
    // A stored key that names no known method leaves the connection type untouched.
    if (auto known = tessarin_proto::managed_client::connection_method_from_key(**method)) {
      summary.connection_type = tessarin_session::actor::method_label(*known);
    }
  }
  // Both stream limits are passed on as the stored text, without a check that they are numbers.
  auto reading_max = tessarin_data::db::app_state::get(*pool, "stream_max_bytes");
  auto max_bytes = co_await std::move(reading_max);
  if (max_bytes && *max_bytes) summary.max_stanza_bytes = **max_bytes;
  auto reading_idle = tessarin_data::db::app_state::get(*pool, "stream_idle_seconds");
  auto idle = co_await std::move(reading_idle);
  if (idle && *idle) summary.stream_idle_seconds = **idle;
}

// Takes its arguments by value, because it goes on after suspending and must not depend on actor
// state that may have changed by then.
rt::Task<ProviderInfoPayload> provider_info_task(
    std::string account,
    std::optional<rt::Recipient<session_messages::RequestProviderFeatureSupport>> features,
    std::optional<rt::Recipient<session_messages::RequestPushPreconditions>> preconditions,
    ProviderInfoPayload payload) {
  // Without a saved stream state all four fields below get the defaults of PrimeStatus.
  auto priming = prime_status(account);
  const PrimeStatus prime = co_await std::move(priming);
  payload.background_active = prime.primed;
  payload.muc_count = prime.muc_count;
  payload.primed_at_secs = prime.saved_at;
  payload.groupchat_filter = prime.groupchat_filter;

  auto listing = unifiedpush::distributors();
  // What counts is whether at least one distributor is listed, not which one is chosen.
  payload.distributor_available = !(co_await std::move(listing)).empty();

  auto asking_features = provider_session_answer(std::move(features));
  payload.provider_feature_support = co_await std::move(asking_features);
  auto asking_preconditions = provider_session_answer(std::move(preconditions));
  const PushPreconditionResult push = co_await std::move(asking_preconditions);
  payload.server_supports_push = push.server_supports_push;
  payload.push_service_responds = push.push_service_responds;

  auto summarising = cached_server_summary(account);
  payload.server_info = co_await std::move(summarising);
  // This task works on references to `payload.server_info` and `account`, so it has to finish
  // before either goes away. It also has to follow the assignment above, which would overwrite the
  // fields it fills.
  auto adding = add_stored_stream_facts(payload.server_info, account);
  co_await std::move(adding);

  // The settings are a file: read on the blocking pool.
  auto reading_mode =
      rt::spawn_blocking([] { return tessarin_core::settings::push_notifications_enabled(); });
  payload.push_notifications_enabled = co_await std::move(reading_mode);
  // Set on every run that gets this far. It says that the gathering is complete, not that each
  // source had an answer.
  payload.success = true;
  co_return payload;
}

}  // namespace

// Splits at the last '@', so "bob@x" gives "x", and a text without one is returned whole. The
// result is a view into the argument and must not outlive it.
std::string_view account_domain(std::string_view account) {
  const auto at = account.rfind('@');
  return at == std::string_view::npos ? account : account.substr(at + 1);
}

// A saved stream state is what makes the account count as primed. If none can be loaded, the
// groupchat filter is not read either and stays at its default.
rt::Task<PrimeStatus> prime_status(std::string account) {
  auto loading = tessarin_proto::sm::load_raw(std::move(account));
  auto state = co_await std::move(loading);
  if (!state) co_return PrimeStatus{};
  auto reading = tessarin_proto::sm::groupchat_filter();
  const bool filter = co_await std::move(reading);
  co_return PrimeStatus{.primed = true,
                        .muc_count = static_cast<std::int32_t>(state->muc_count),
                        .saved_at = state->saved_at,
                        .groupchat_filter = filter};
}

// Valid only for a Provider that is a base part of a CommandActor, since the cast is not checked
// at run time.
CommandActor& Provider::self() {
  return static_cast<CommandActor&>(*this);
}

rt::Task<ProviderInfoPayload> Provider::handle(messages::RequestProviderInfo, CommandContext&) {
  const CommandActor& a = self();
  // What the actor holds, as it is when the command arrives.
  ProviderInfoPayload payload{
      .xmpp_push_enabled = a.push_registered,
      .push_token_available = a.push_token.has_value(),
      .push_status = a.push_status,
  };
  // Without a session both recipients are passed as empty, and the task fills the matching fields
  // with empty answers.
  auto gathering =
      provider_info_task(a.account, a.xmpp ? a.xmpp->provider_feature_support : std::nullopt,
                         a.xmpp ? a.xmpp->push_preconditions : std::nullopt, std::move(payload));
  co_return co_await std::move(gathering);
}

// Does not fall back on the cached data: without a session the summary is empty and lacks even the
// domain, unlike the one in the provider info.
rt::Task<ServerInfoSummary> Provider::handle(messages::RequestServerInfo, CommandContext&) {
  const CommandActor& a = self();
  auto asking = provider_session_answer(a.xmpp ? a.xmpp->server_info : std::nullopt);
  co_return co_await std::move(asking);
}

}  // namespace tessarin_app::commands
