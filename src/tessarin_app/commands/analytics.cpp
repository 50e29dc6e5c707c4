/*
 * Clears statistics and reports new privacy-policy revisions, working on the database directly and
 * without the session. Clearing one account goes through the shared flush_and_clear_account, while
 * enforcing consent deletes the rows of all accounts. Database failures never leave a handler as
 * errors: they become false or end the command.
 */
#include "tessarin_app/commands/analytics.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/presence.hpp"
#include "tessarin_app/commands/statistics.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/analytics.hpp"
#include "tessarin_data/db/privacy_policy.hpp"

namespace tessarin_app::commands {

CommandActor& Analytics::self() {
  return static_cast<CommandActor&>(*this);
}

// The deletion is passed in as a function, so that the helper can run it after the flush.
rt::Task<bool> Analytics::handle(messages::ClearAnalytics, CommandContext&) {
  const CommandActor& a = self();
  auto clearing = flush_and_clear_account(a.account, a.data_usage,
                                          &tessarin_data::db::analytics::clear_account);
  co_return co_await std::move(clearing);
}

rt::Task<void> Analytics::handle(messages::EnforceAnalyticsConsent, CommandContext&) {
  // The settings are a file: read on the blocking pool.
  auto reading =
      rt::spawn_blocking([] { return tessarin_core::settings::privacy_policy_agreed(); });
  // With the policy agreed the database is not even opened.
  if (co_await std::move(reading)) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // Without a database the statistics stay until the command is sent again.
  if (!pool) co_return;
  auto clearing = tessarin_data::db::analytics::clear_all(std::move(*pool));
  auto cleared = co_await std::move(clearing);
  if (!cleared) {
    base::log::warn(kSessionCommandsLogTarget, "analytics nuke failed: {}",
                    cleared.error().to_string());
  }
}

rt::Task<bool> Analytics::handle(messages::ReconcilePrivacyPolicy, CommandContext&) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return false;
  auto taking = tessarin_data::db::privacy_policy::take_current_unacknowledged(
      std::move(*pool), std::string(tessarin_data::db::privacy_policy::kPlatform));
  auto taken = co_await std::move(taking);
  // A database error reads as "nothing new", so the user is not shown a policy by mistake.
  co_return taken.value_or(false);
}

}  // namespace tessarin_app::commands
