/*
 * Builds, serializes, stores and reloads one push registration record, kept as text under a single
 * key of the application state table. Saving makes a fresh record and writes its JSON. Loading
 * reads that text back, and turns to the file in the configuration directory only when no text or
 * an empty one is stored, then writes what it imported to the database. Each database operation
 * opens the pool first and passes a failure on to its caller.
 */
#include "tessarin_proto/push_token.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>
#include <vector>

#include "tessarin_core/json_form.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_proto::push_token {

namespace {

namespace json = tessarin_core::json_form;

// Shared by to_json and from_json, so a member renamed here changes both what is written and what
// can be read back.
constexpr auto kMembers =
    std::make_tuple(json::required_member("app_id", &PushTokenState::app_id),
                    json::required_member("token", &PushTokenState::token),
                    json::required_member("xmpp_component", &PushTokenState::xmpp_component),
                    json::required_member("push_module", &PushTokenState::push_module),
                    json::required_member("updated_at", &PushTokenState::updated_at));

std::filesystem::path legacy_path() {
  return tessarin_core::paths::config_dir() / kLegacyFile;
}

}  // namespace

PushTokenState PushTokenState::make(std::string token, bool unifiedpush) {
  // Whole seconds keep a fraction out of the formatted time: 12:30:45.9 is written as 12:30:45.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return PushTokenState{.app_id = std::string(kUnifiedPushAppId),
                        .token = std::move(token),
                        .xmpp_component = std::string(kDefaultPushComponent),
                        .push_module = unifiedpush ? "unifiedpush" : "ubports",
                        .updated_at = fmt::format("{:%FT%TZ}", now)};
}

std::string PushTokenState::to_json() const {
  return json::dump(json::encode_object(*this, kMembers));
}

base::Result<PushTokenState> PushTokenState::from_json(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return document.error();
  const json::Value& root = document->root;
  if (root.is_array()) {
    auto fields = json::decode<std::vector<std::string>>(root);
    if (!fields) return fields.error();
    // The count is checked before the elements are taken by index. They then fill the struct by
    // position, so its declaration order is part of the array format.
    if (fields->size() != 5) {
      return base::fail(fmt::format("invalid length {}, expected 5 elements", fields->size()));
    }
    auto& f = *fields;
    return PushTokenState{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]),
                          std::move(f[4])};
  }
  return json::decode_object(root, kMembers, json::ReadContext{&document->repeats});
}

std::optional<PushTokenState> import_token_file() {
  std::ifstream in(legacy_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  // Closed before the removal below, since some platforms refuse to delete an open file.
  in.close();
  auto state = PushTokenState::from_json(content.str());
  if (!state) return std::nullopt;
  // With an error code the removal does not throw, and the record is returned even if the file
  // could not be deleted.
  std::error_code ignored;
  std::filesystem::remove(legacy_path(), ignored);
  return std::move(*state);
}

rt::Task<base::Result<std::optional<PushTokenState>>> load_token_state() {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return pool.error();
  auto reading = tessarin_data::db::app_state::get(*pool, std::string(kKey));
  auto stored = co_await std::move(reading);
  if (!stored) co_return stored.error();
  // The outer check covers a failed query, this one an absent or empty text. Both of the latter
  // lead on to the import.
  if (*stored && !(*stored)->empty()) {
    auto state = PushTokenState::from_json(**stored);
    // An unreadable record is reported as success without a value, and the import below is not
    // tried.
    if (!state) co_return std::optional<PushTokenState>{};
    co_return std::optional<PushTokenState>(std::move(*state));
  }
  std::optional<PushTokenState> imported = import_token_file();
  if (!imported) co_return std::optional<PushTokenState>{};
  auto writing = tessarin_data::db::app_state::set(*pool, std::string(kKey), imported->to_json());
  auto written = co_await std::move(writing);
  if (!written) co_return written.error();
  co_return imported;
}

rt::Task<base::Result<PushTokenState>> save_token_state(std::string token, bool unifiedpush) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return pool.error();
  // The caller gets back the very record that was written, including its updated_at.
  PushTokenState state = PushTokenState::make(std::move(token), unifiedpush);
  auto writing = tessarin_data::db::app_state::set(*pool, std::string(kKey), state.to_json());
  auto written = co_await std::move(writing);
  if (!written) co_return written.error();
  co_return state;
}

rt::Task<base::Result<void>> clear_token_state() {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return pool.error();
  auto writing = tessarin_data::db::app_state::set(*pool, std::string(kKey), "");
  co_return co_await std::move(writing);
}

}  // namespace tessarin_proto::push_token
