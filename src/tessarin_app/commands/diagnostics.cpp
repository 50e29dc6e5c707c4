/*
 * Answers the requests for connection diagnostics: summary rows, single events, reconnect sessions
 * and reconnect counts. Each handler passes the actor's account and the number of days asked for
 * to windowed_account_query, together with a callback that picks the store function. The helper
 * calls back with the pool, the account and the start of the window, and the handler awaits the
 * rows and returns them unchanged.
 */
#include "tessarin_app/commands/diagnostics.hpp"

#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/statistics.hpp"

namespace tessarin_app::commands {

namespace diagnostics_store = tessarin_data::db::diagnostics;

// The cast is unchecked, so it holds only while this object is the Diagnostics part of a
// CommandActor; one created on its own must not call a handler.
CommandActor& Diagnostics::self() {
  return static_cast<CommandActor&>(*this);
}

rt::Task<std::vector<diagnostics_store::DiagnosticSummaryRow>> Diagnostics::handle(
    messages::RequestConnectionHealth m, CommandContext&) {
  auto query = windowed_account_query<diagnostics_store::DiagnosticSummaryRow>(
      self().account, std::nullopt, m.days,
      [](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        return diagnostics_store::load_summary_since(std::move(pool), std::move(account), since);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<diagnostics_store::DiagnosticEventRow>> Diagnostics::handle(
    messages::RequestReconnectEvents m, CommandContext&) {
  auto query = windowed_account_query<diagnostics_store::DiagnosticEventRow>(
      self().account, std::nullopt, m.days,
      [](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        // No limit.
        return diagnostics_store::load_recent_since(std::move(pool), std::move(account), since, -1);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<diagnostics_store::ReconnectSession>> Diagnostics::handle(
    messages::RequestReconnectSessions m, CommandContext&) {
  auto query = windowed_account_query<diagnostics_store::ReconnectSession>(
      self().account, std::nullopt, m.days,
      [](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        return diagnostics_store::load_reconnect_sessions(std::move(pool), std::move(account),
                                                          since);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<diagnostics_store::DayCountRow>> Diagnostics::handle(
    messages::RequestReconnectCounts m, CommandContext&) {
  // The callback captures the request by value, because it needs more than the window: the time
  // zone offset and the bucket size.
  auto query = windowed_account_query<diagnostics_store::DayCountRow>(
      self().account, std::nullopt, m.days,
      [m](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        // With daily set the counts are per day, otherwise per hour. The offset is handed to the
        // store, and the start of the window is passed on as it came.
        return diagnostics_store::load_reconnect_counts_since(
            std::move(pool), std::move(account), since, m.tz_offset_secs,
            m.daily ? tessarin_data::db::Bucket::Day : tessarin_data::db::Bucket::Hour);
      });
  co_return co_await std::move(query);
}

}  // namespace tessarin_app::commands
