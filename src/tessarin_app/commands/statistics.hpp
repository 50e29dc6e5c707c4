#pragma once

// The traffic statistics commands (commands/statistics.cpp): the active account's counters
// per hour or local day, per operation of a category, per peer, the top peers by events, per
// local hour of the day, and their clearing. They never fail towards the caller: no account, a
// database that cannot be had or a failed read answer an empty list, a failed clearing false.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/statistics.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_session/data_usage/actor.hpp"

namespace tessarin_app::commands {

// The top-peers list holds at most this many.
inline constexpr std::int64_t kTopPeersLimit = 12;

// Asks the data-usage actor, when there is one, to write the counts it holds; waits for its
// answer or its failure and ignores both.
rt::Task<void> flush_data_usage(
    std::optional<rt::Addr<tessarin_session::data_usage::DataUsageActor>> data_usage);

// The clearing of an account's statistics: the counts flushed first (so that counts held in
// memory are not written back after the delete), then `clear(write pool, account)`; false
// when the pool or the clearing fails.
using AccountClearing = rt::Task<base::Result<void>> (*)(tessarin_data::db::Pool, std::string);
rt::Task<bool> flush_and_clear_account(
    std::string account,
    std::optional<rt::Addr<tessarin_session::data_usage::DataUsageActor>> data_usage,
    AccountClearing clear);

// The common steps of the statistics and diagnostics queries: nothing for an empty account;
// the counts flushed first when `data_usage` is given; `load(read pool, account, window
// start)` over the last `days` days; the empty list when the pool or the load fails.
template <class Row, class Load>
rt::Task<std::vector<Row>> windowed_account_query(
    std::string account,
    std::optional<rt::Addr<tessarin_session::data_usage::DataUsageActor>> data_usage,
    std::int32_t days, Load load) {
  if (account.empty()) co_return std::vector<Row>{};
  auto flushing = flush_data_usage(std::move(data_usage));
  co_await std::move(flushing);
  const std::int64_t since = tessarin_data::db::window_start(tessarin_core::time::now_unix(), days);
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::vector<Row>{};
  auto loading = load(std::move(*pool), std::move(account), since);
  auto rows = co_await std::move(loading);
  if (!rows) co_return std::vector<Row>{};
  co_return std::move(*rows);
}

class Statistics {
 public:
  rt::Task<std::vector<tessarin_data::db::data_usage::UsageRow>> handle(
      messages::RequestDataUsage m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::data_usage::UsageOperationRow>> handle(
      messages::RequestDataUsageOperations m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::data_usage::UsagePeerRow>> handle(
      messages::RequestDataUsagePeers m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::data_usage::UsageTopPeerRow>> handle(
      messages::RequestTopPeers m, CommandContext& ctx);
  rt::Task<std::vector<tessarin_data::db::data_usage::HourBucketRow>> handle(
      messages::RequestUsageHourOfDay m, CommandContext& ctx);
  // Flushes first, so that counts held in memory are not written back after the delete. An
  // empty account clears the rows stored without one.
  rt::Task<bool> handle(messages::ClearDataUsage m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
