/*
 * Writes three yes/no stream features to app_state for a new stream and reads them back for a
 * resumed one. Storage trouble never reaches the caller as an error: a failed read counts as an
 * unset flag, and a failed write is passed over.
 */
#include "tessarin_proto/managed_client_flags.hpp"

#include <array>
#include <utility>

#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_proto::managed_client {

namespace {

namespace app_state = tessarin_data::db::app_state;

// A stored false wins over a true fallback; only an absent value gives way to it.
bool flag_or(const std::optional<bool>& flag, bool fallback) {
  return flag.value_or(fallback);
}

}  // namespace

rt::Task<std::optional<bool>> load_stream_flag(std::string key) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return std::nullopt;
  auto reading = app_state::get(*pool, std::move(key));
  auto value = co_await std::move(reading);
  // `value` is a result around an optional text. The first test catches a failed read, the second
  // a missing key, and both must pass before the double dereference below.
  if (!value || !*value) co_return std::nullopt;
  if (**value == "1") co_return true;
  if (**value == "0") co_return false;
  co_return std::nullopt;
}

rt::Task<StreamFeatureSupport> load_stream_feature_support(StreamFeatureSupport defaults) {
  const auto sm = co_await load_stream_flag(std::string(kStreamSmKey));
  const auto csi = co_await load_stream_flag(std::string(kStreamCsiKey));
  const auto rosterver = co_await load_stream_flag(std::string(kStreamRosterverKey));
  co_return StreamFeatureSupport{.sm = flag_or(sm, defaults.sm),
                                 .csi = flag_or(csi, defaults.csi),
                                 .rosterver = flag_or(rosterver, defaults.rosterver)};
}

rt::Task<StreamFeatureSupport> resolve_stream_feature_support(bool resumed,
                                                              StreamFeatureSupport offered) {
  if (resumed) co_return co_await load_stream_feature_support(offered);
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return offered;
  const std::array<std::pair<std::string_view, bool>, 3> flags{
      {{kStreamSmKey, offered.sm},
       {kStreamCsiKey, offered.csi},
       {kStreamRosterverKey, offered.rosterver}}};
  for (const auto& [key, value] : flags) {
    // These are the two texts load_stream_flag accepts. Each flag is written on its own, so one
    // failed write does not keep the others from being tried.
    auto writing = app_state::set(*pool, std::string(key), value ? "1" : "0");
    auto written = co_await std::move(writing);
    (void)written;
  }
  co_return offered;
}

}  // namespace tessarin_proto::managed_client
