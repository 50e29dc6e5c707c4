#pragma once

// What the manager's sources share and nobody else needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_crypto/secret.hpp"

namespace tessarin_crypto::omemo::manager {

// "jid/device", as every log line and error text names a remote device.
std::string device_text(std::string_view contact, std::uint32_t device);

// The index of a session record's sending chain and whether its prekey message is still
// unanswered; none without a sending chain. The library reads it on the blocking pool.
rt::Task<base::Result<std::optional<std::pair<std::uint32_t, bool>>>> sending_chain_state(
    secret::SecretBytes record);

// Runs the operations at the same time on the caller's executor and gives their results in
// list order. Leaving early (the caller was cancelled) aborts the ones still running; an
// operation that ends by an exception gives an error in its place.
template <class T>
rt::Task<std::vector<base::Result<T>>> run_all_in_order(
    std::vector<rt::Task<base::Result<T>>> operations) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  struct AbortRemaining {
    std::vector<rt::AbortHandle> handles;
    ~AbortRemaining() {
      for (const auto& handle : handles) {
        if (!handle.is_finished()) handle.abort();
      }
    }
  } guard;
  std::vector<rt::JoinHandle<base::Result<T>>> joins;
  joins.reserve(operations.size());
  for (auto& operation : operations) {
    joins.push_back(rt::spawn(executor, std::move(operation)));
    guard.handles.push_back(joins.back().abort_handle());
  }
  std::vector<base::Result<T>> results;
  results.reserve(joins.size());
  for (auto& join : joins) {
    auto joined = co_await join.join();
    if (joined) {
      results.push_back(std::move(*joined));
    } else {
      results.push_back(base::fail(joined.error().message()));
    }
  }
  co_return results;
}

}  // namespace tessarin_crypto::omemo::manager
