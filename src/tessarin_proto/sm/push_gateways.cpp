/*
 * Keeps the list of push gateways for an account and tells whether a JID is one of them. Reading
 * asks the database first and turns to the older cache file only when the database answers with an
 * empty list; that import writes the list to the database and removes the file. Failures lead to
 * an empty list, not to an error.
 */
#include "tessarin_proto/sm/push_gateways.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/push.hpp"
#include "tessarin_proto/sm.hpp"

namespace tessarin_proto::sm {

namespace {

namespace push = tessarin_data::db::push;

// The list the file holds; empty when it is no JSON array of strings.
std::vector<std::string> parse_domains(const std::string& text) {
  // Exceptions are switched off, so malformed text gives a discarded value, which is not an array
  // and ends as an empty list.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return {};
  std::vector<std::string> domains;
  for (const auto& item : json) {
    // One wrong item rejects the whole list: ["a", 1] gives nothing, not "a".
    if (!item.is_string()) return {};
    domains.push_back(item.get<std::string>());
  }
  return domains;
}

}  // namespace

rt::Task<std::vector<std::string>> gateways(std::string account) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return std::vector<std::string>{};
  auto loading = push::load_gateways(*pool, account);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    base::log::warn(kLogTarget, "load_gateways failed: {}", loaded.error().to_string());
    co_return std::vector<std::string>{};
  }
  // Reached only after a successful load, so a database failure does not set off the import.
  if (!loaded->empty()) co_return std::move(*loaded);
  co_return co_await import_legacy_gateways_file(std::move(account));
}

rt::Task<void> set_gateways(std::string account, std::vector<std::string> domains) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  auto replacing = push::replace_gateways(*pool, std::move(account), std::move(domains));
  auto replaced = co_await std::move(replacing);
  if (!replaced)
    base::log::warn(kLogTarget, "set_gateways failed: {}", replaced.error().to_string());
}

rt::Task<std::vector<std::string>> import_legacy_gateways_file(std::string account) {
  const auto path = tessarin_core::paths::cache_dir() / kLegacyGatewaysFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) co_return std::vector<std::string>{};
  std::stringstream content;
  content << in.rdbuf();
  // Closed before the removal below, since some platforms refuse to delete an open file.
  in.close();
  std::vector<std::string> domains = parse_domains(content.str());
  if (!domains.empty()) {
    auto pool = co_await tessarin_data::db::open();
    if (pool) {
      auto replacing = push::replace_gateways(*pool, std::move(account), domains);
      auto replaced = co_await std::move(replacing);
      (void)replaced;
    }
  }
  std::error_code ignored;
  // With the error code passed in, a failed removal does not throw.
  std::filesystem::remove(path, ignored);
  co_return domains;
}

bool is_gateway_service_jid(std::string_view jid, const std::vector<std::string>& gateways) {
  // Without a slash find gives npos and the whole JID is kept. So push.example.org/x is compared
  // as push.example.org, while a JID with a local part is refused even if its domain is listed.
  const std::string_view bare = jid.substr(0, jid.find('/'));
  if (bare.find('@') != std::string_view::npos) return false;
  return std::ranges::find(gateways, bare) != gateways.end();
}

}  // namespace tessarin_proto::sm
