#pragma once

// Incoming presence subscription requests that wait for the user's answer
// (`subscription_requests`); they survive a restart and are cleared once approved or
// declined. Part of tessarin_data::db::subscriptions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::subscriptions {

struct SubscriptionRequest {
  std::string jid;
  // None when the request came without one.
  std::optional<std::string> nick;
  // Unix seconds of the latest request from the JID.
  std::int64_t received_at = 0;

  bool operator==(const SubscriptionRequest&) const = default;
};

// The account's requests, newest first.
rt::Task<base::Result<std::vector<SubscriptionRequest>>> load_requests(Pool pool,
                                                                       std::string account);
// Stores a request from the JID in one immediate transaction: a new row, or for a repeated
// request the new nick (the stored one when the new is absent) and the new time. Answers whether
// the account had no request from the JID before.
rt::Task<base::Result<bool>> upsert_request(Pool pool, std::string account, std::string jid,
                                            std::optional<std::string> nick,
                                            std::int64_t received_at);
rt::Task<base::Result<void>> delete_request(Pool pool, std::string account, std::string jid);

}  // namespace tessarin_data::db::subscriptions
