/*
 * Runs the work behind contact requests, attention alerts and answered subscription requests. The
 * stored request row links two of the tasks: contact_request_task writes it and lets the upsert's
 * answer decide whether a notice goes out, and subscription_answered_task deletes it.
 * attention_task instead checks the sender against the stored roster before it hands the alert on.
 * The tasks return nothing, so their failures end in log lines.
 */
#include "tessarin_app/notifications/requests.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_app/notifications/decision.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/attention.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_data/db/subscriptions.hpp"
#include "tessarin_data/notify.hpp"
#include "tessarin_data/notify/bus_task.hpp"

namespace tessarin_app::notifications {

namespace {

// The upsert's bool passes through unchanged; the caller reads true as a request worth a notice. A
// pool that cannot be opened comes back as the error.
rt::Task<base::Result<bool>> store_contact_request(std::string account, std::string jid,
                                                   std::optional<std::string> nick) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return std::move(pool.error());
  auto storing = tessarin_data::db::subscriptions::upsert_request(
      std::move(*pool), std::move(account), std::move(jid), std::move(nick),
      tessarin_core::time::now_unix());
  co_return co_await std::move(storing);
}

// An unopened pool and a failed load both give an empty list, so attention_task then finds no
// sender in it and drops the alert.
rt::Task<std::vector<std::string>> roster_jids(std::string account) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return std::vector<std::string>{};
  auto loading = tessarin_data::db::roster::load_roster_jids(std::move(*pool), std::move(account));
  auto jids = co_await std::move(loading);
  if (!jids) co_return std::vector<std::string>{};
  co_return std::move(*jids);
}

rt::Task<base::Result<void>> delete_subscription_request(std::string account, std::string jid) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return std::move(pool.error());
  auto deleting = tessarin_data::db::subscriptions::delete_request(
      std::move(*pool), std::move(account), std::move(jid));
  co_return co_await std::move(deleting);
}

}  // namespace

rt::Task<void> contact_request_task(std::string account, std::string jid,
                                    std::optional<std::string> nick, bool enabled) {
  // jid and nick are copied here because the notice text below still needs them; account has its
  // last use and is moved.
  auto storing = store_contact_request(std::move(account), jid, nick);
  auto stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(kNotificationsLogTarget, "persist subscription request failed: {}",
                    stored.error().to_string());
    co_return;
  }
  // The row is stored before `enabled` is looked at, so a request that first arrived with notices
  // off stays silent when it is repeated later.
  if (!*stored || !enabled) co_return;
  // A nick "Ann" gives "Ann wants to add you as a contact"; a missing or empty nick falls back to
  // the JID.
  std::string name = nick && !nick->empty() ? std::move(*nick) : std::move(jid);
  // The closure owns its text, because it is moved into on_bus to be run there.
  auto post = [body = name + " wants to add you as a contact"] {
    return tessarin_data::notify::post_generic_notification("Contact request", body);
  };
  auto posted = co_await tessarin_data::notify::freedesktop::on_bus(std::move(post));
  if (!posted) {
    base::log::debug(kNotificationsLogTarget, "subscription request notification failed: {}",
                     posted.error().to_string());
  }
}

rt::Task<void> attention_task(std::string account, std::string chat_id, std::string sender_name,
                              std::string body) {
  auto loading = roster_jids(std::move(account));
  const auto roster = co_await std::move(loading);
  // The comparison is by exact string. It comes before deliver_alert, so a sender outside the
  // roster does not reach the claim of an alert slot.
  if (std::ranges::find(roster, chat_id) == roster.end()) {
    base::log::warn(kNotificationsLogTarget, "attention from non-roster {} ignored", chat_id);
    co_return;
  }
  // The claim, the post and the record of the sender's slot; a store that cannot be consulted
  // is logged there (target tessarin_data::attention) and does not hold the alert back.
  auto delivering =
      tessarin_data::attention::deliver_alert(chat_id, std::move(sender_name), std::move(body));
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    base::log::warn(kNotificationsLogTarget, "attention notification failed for {}: {}", chat_id,
                    delivered.error().to_string());
  } else if (*delivered == tessarin_data::attention::AlertOutcome::Throttled) {
    base::log::warn(kNotificationsLogTarget, "attention from {} ignored by the 10-minute throttle",
                    chat_id);
  }
}

// jid is copied into the delete so that the warning can still name it.
rt::Task<void> subscription_answered_task(std::string account, std::string jid) {
  auto deleting = delete_subscription_request(std::move(account), jid);
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    base::log::warn(kNotificationsLogTarget, "clear subscription request for {} failed: {}", jid,
                    deleted.error().to_string());
  }
}

}  // namespace tessarin_app::notifications
