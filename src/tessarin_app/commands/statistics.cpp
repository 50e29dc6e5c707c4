/*
 * Each query handler binds the fields of its message into a loader and hands it, with the actor's
 * account and data-usage address, to windowed_account_query, which flushes, works out the window,
 * opens the read pool and turns failures into an empty list. Clearing takes a similar path through
 * flush_and_clear_account, without a window and with a bool as its result. Both helpers take the
 * account and the address by value, so a query that is already waiting keeps its account when the
 * actor's changes.
 */
#include "tessarin_app/commands/statistics.hpp"

#include "tessarin_app/commands.hpp"

namespace tessarin_app::commands {

namespace usage_store = tessarin_data::db::data_usage;

rt::Task<void> flush_data_usage(
    std::optional<rt::Addr<tessarin_session::data_usage::DataUsageActor>> data_usage) {
  if (!data_usage) co_return;
  // The reply is awaited so that the caller's next database step comes after the flush; if it
  // fails, the caller goes on with what the database already holds.
  auto flushing = data_usage->send(tessarin_session::data_usage::FlushDataUsage{});
  (void)co_await std::move(flushing);
}

rt::Task<bool> flush_and_clear_account(
    std::string account,
    std::optional<rt::Addr<tessarin_session::data_usage::DataUsageActor>> data_usage,
    AccountClearing clear) {
  auto flushing = flush_data_usage(std::move(data_usage));
  co_await std::move(flushing);
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // Without a pool `clear` is never called, so false here means that nothing was deleted.
  if (!pool) co_return false;
  auto clearing = clear(std::move(*pool), std::move(account));
  auto cleared = co_await std::move(clearing);
  // Only success or failure gets through; the error itself is dropped.
  co_return cleared.has_value();
}

CommandActor& Statistics::self() {
  // The cast holds only for the Statistics base of a CommandActor.
  return static_cast<CommandActor&>(*this);
}

rt::Task<std::vector<usage_store::UsageRow>> Statistics::handle(messages::RequestDataUsage m,
                                                                CommandContext&) {
  const CommandActor& a = self();
  // The loader keeps its own copy of the message, as it runs only after the flush and the opening
  // of the pool. The offset is passed for hourly buckets as well as daily ones.
  auto query = windowed_account_query<usage_store::UsageRow>(
      a.account, a.data_usage, m.days,
      [m](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        return usage_store::load_usage_since(
            std::move(pool), std::move(account), since,
            m.daily ? tessarin_data::db::Bucket::Day : tessarin_data::db::Bucket::Hour,
            m.tz_offset_secs);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<usage_store::UsageOperationRow>> Statistics::handle(
    messages::RequestDataUsageOperations m, CommandContext&) {
  const CommandActor& a = self();
  // Moving the category out while m.days is read in the same call is fine in any order of
  // evaluation, since they are separate members.
  auto query = windowed_account_query<usage_store::UsageOperationRow>(
      a.account, a.data_usage, m.days,
      [category = std::move(m.category)](tessarin_data::db::Pool pool, std::string account,
                                         std::int64_t since) {
        return usage_store::load_operations_since(std::move(pool), std::move(account), since,
                                                  category);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<usage_store::UsagePeerRow>> Statistics::handle(
    messages::RequestDataUsagePeers m, CommandContext&) {
  const CommandActor& a = self();
  auto query = windowed_account_query<usage_store::UsagePeerRow>(
      a.account, a.data_usage, m.days,
      [category = std::move(m.category), operation = std::move(m.operation)](
          tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        // Narrower than the operations query: the rows are limited by category and by operation
        // within it.
        return usage_store::load_peers_since(std::move(pool), std::move(account), since, category,
                                             operation);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<usage_store::UsageTopPeerRow>> Statistics::handle(messages::RequestTopPeers m,
                                                                       CommandContext&) {
  const CommandActor& a = self();
  auto query = windowed_account_query<usage_store::UsageTopPeerRow>(
      a.account, a.data_usage, m.days,
      [](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        // The limit goes into the query itself, so with 30 peers in the window no more than 12
        // rows are loaded.
        return usage_store::load_top_peers_since(std::move(pool), std::move(account), since,
                                                 kTopPeersLimit);
      });
  co_return co_await std::move(query);
}

rt::Task<std::vector<usage_store::HourBucketRow>> Statistics::handle(
    messages::RequestUsageHourOfDay m, CommandContext&) {
  const CommandActor& a = self();
  auto query = windowed_account_query<usage_store::HourBucketRow>(
      a.account, a.data_usage, m.days,
      [m](tessarin_data::db::Pool pool, std::string account, std::int64_t since) {
        // The offset is needed because the hours of the day are local ones; the window's start
        // does not depend on it.
        return usage_store::load_hour_of_day_since(std::move(pool), std::move(account), since,
                                                   m.tz_offset_secs);
      });
  co_return co_await std::move(query);
}

rt::Task<bool> Statistics::handle(messages::ClearDataUsage, CommandContext&) {
  const CommandActor& a = self();
  // Unlike the queries, this has no early return for an empty account. The function is passed as a
  // plain pointer, so its signature must match AccountClearing.
  auto clearing = flush_and_clear_account(a.account, a.data_usage, &usage_store::clear_account);
  co_return co_await std::move(clearing);
}

}  // namespace tessarin_app::commands
