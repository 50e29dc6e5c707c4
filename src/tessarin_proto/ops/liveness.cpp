/*
 * Answers what an entity supports and what its client is called, from stored rows where they
 * suffice and from XMPP queries otherwise. The coroutines build on each other:
 * resolve_resource_client_name asks caps_features, which asks cached_or_live_disco, where
 * disco#info is queried and cached. They share only the database pool and the requester passed in.
 * Results of database writes are dropped, so an answer already in hand still reaches the caller.
 */
#include "tessarin_proto/ops/liveness.hpp"

#include <algorithm>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/managed_client_push.hpp"
#include "xmpp/xep/0092_software_version.hpp"
#include "xmpp/xep/0115_caps.hpp"

namespace tessarin_proto::ops::liveness {
namespace {

namespace disco_store = tessarin_data::db::disco;
namespace sql = tessarin_data::db::sql;
using tessarin_data::db::Pool;

constexpr std::string_view kVersionFeature = "jabber:iq:version";

std::string_view liveness_flag(bool value) {
  return value ? "true" : "false";
}

std::string trim_disco_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto begin = text.find_first_not_of(kSpace);
  // Empty or all-blank text ends here, since substr with npos as its start would throw.
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kSpace) - begin + 1));
}

// The features in ascending byte order, without duplicates.
std::vector<std::string> sorted_features(const DiscoInfoResult& result) {
  std::vector<std::string> features = result.features;
  // Sorting comes first because unique drops only neighbouring duplicates: z, a, z becomes a, z, z
  // and then a, z.
  std::ranges::sort(features);
  features.erase(std::unique(features.begin(), features.end()), features.end());
  return features;
}

}  // namespace

std::string_view policy_text(DiscoCachePolicy policy) {
  return policy == DiscoCachePolicy::CacheFirst ? "CacheFirst" : "Refresh";
}

bool caps_hash_matches(const DiscoInfoResult& result, std::string_view ver) {
  return xmpp::xep::caps::sha1_ver(result) == ver;
}

std::optional<std::string> serialize_disco_info_element(const xmpp::Element& element) {
  std::string xml = element.to_string();
  // Invalid text gives none rather than an error, so the caller can still cache the features and
  // the display name.
  if (!base::is_valid_utf8(xml)) return std::nullopt;
  return xml;
}

base::Result<DiscoInfoResult> parse_cached_disco_info(std::string_view xml) {
  auto element = xmpp::Element::parse(xml);
  if (!element) {
    return base::fail("cached disco xml parse failed: " + element.error().to_string());
  }
  auto result = DiscoInfoResult::parse(*element);
  if (!result) return base::fail("cached disco parse failed: " + result.error().to_string());
  return result;
}

std::optional<std::string> disco_display_name(const DiscoInfoResult& result) {
  for (const auto& identity : result.identities) {
    if (!identity.name) continue;
    // An all-blank name trims to nothing and is passed over: "  " followed by " Second " gives
    // "Second".
    std::string name = trim_disco_text(*identity.name);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

rt::Task<base::Result<std::optional<DiscoInfoResult>>> cached_or_live_disco(
    transport::IqRequester& requester, std::optional<Pool> pool, std::string entity,
    DiscoCachePolicy policy) {
  bool had_cached_row = false;
  std::optional<DiscoInfoResult> cached;
  if (pool) {
    auto reading = disco_store::cached_disco_info(*pool, entity, "");
    auto row = co_await std::move(reading);
    if (!row) co_return std::move(row.error());
    // Also true for a row without info XML, which leaves `cached` empty and so cannot answer; the
    // log line below tells the two apart.
    had_cached_row = row->has_value();
    if (had_cached_row && (*row)->info_xml) {
      auto parsed = parse_cached_disco_info(*(*row)->info_xml);
      if (parsed) {
        cached = std::move(*parsed);
      } else {
        // An unreadable row counts as no cached result, so even CacheFirst goes on to ask.
        base::log::warn(kLivenessLogTarget, "cached disco for {} is invalid: {}", entity,
                        parsed.error().to_string());
      }
    }
  }
  if (policy == DiscoCachePolicy::CacheFirst && cached) co_return std::move(cached);

  base::log::info(kLivenessLogTarget,
                  "live disco#info for {} (policy={} had_cached_row={} cached_parsed={})", entity,
                  policy_text(policy), liveness_flag(had_cached_row),
                  liveness_flag(cached.has_value()));

  base::Result<std::optional<xmpp::Element>> answer = std::optional<xmpp::Element>();
  auto request =
      managed_client::build_disco_request(entity, tessarin_core::time::unique_id("disco"));
  if (!request) {
    // Kept as a failed answer instead of returned at once, so that a cached result can still stand
    // in under Refresh.
    answer = base::fail("invalid disco entity '" + entity + "'");
  } else {
    std::string id(request->attr("id").value_or(""));
    auto round_trip = requester.iq_round_trip(std::move(id), std::move(*request));
    answer = co_await std::move(round_trip);
  }

  if (answer && *answer) {
    const xmpp::Element& payload = **answer;
    // The received element is stored whole, so a later cache hit is parsed just as a live answer
    // is.
    std::optional<std::string> info_xml = serialize_disco_info_element(payload);
    auto result = DiscoInfoResult::parse(payload);
    // Leaves before the write, so a malformed answer does not touch the cached row.
    if (!result) co_return base::fail("malformed disco#info: " + result.error().to_string());
    if (pool) {
      // The row goes under the node the answer names, while the read above takes the node-less
      // row; an answer with node "n" is therefore not found by later lookups.
      auto writing = disco_store::cache_disco_info(*pool, entity, result->node.value_or(""),
                                                   sorted_features(*result),
                                                   disco_display_name(*result), info_xml);
      // A cache that cannot be written only costs a query next time.
      (void)co_await std::move(writing);
    }
    co_return std::optional(std::move(*result));
  }
  // Reached after a failed or an empty answer; under CacheFirst a cached result has already been
  // returned.
  if (policy == DiscoCachePolicy::Refresh && cached) co_return std::move(cached);
  if (!answer) co_return std::move(answer.error());
  co_return std::optional<DiscoInfoResult>();
}

rt::Task<std::optional<CapsFeatures>> caps_features(transport::IqRequester& requester, Pool pool,
                                                    std::string account, std::string entity,
                                                    std::string ver) {
  auto reading = disco_store::caps_features(pool, account, ver);
  auto stored = co_await std::move(reading);
  // A failed read and an empty set both count as a miss. An empty `ver` ignores whatever was read,
  // since it identifies no feature set.
  if (!ver.empty() && stored && !stored->empty()) {
    co_return CapsFeatures{.features = std::move(*stored), .is_gateway = false};
  }

  // Refresh, because a cached row need not belong to the announced `ver`. If the query fails the
  // cached result may still come back, and it must pass the same hash check before it is stored.
  auto looking_up = cached_or_live_disco(requester, pool, entity, DiscoCachePolicy::Refresh);
  auto looked_up = co_await std::move(looking_up);
  if (!looked_up) {
    base::log::debug(kLivenessLogTarget, "caps disco for {} failed: {}", entity,
                     looked_up.error().to_string());
    co_return std::nullopt;
  }
  if (!*looked_up) co_return std::nullopt;
  const DiscoInfoResult& result = **looked_up;
  std::vector<std::string> features = sorted_features(result);
  // Later calls with this account and `ver` take the stored set without a query, whichever entity
  // they name, so a set that hashes differently must not be kept.
  if (caps_hash_matches(result, ver)) {
    auto storing = disco_store::store_caps_features(pool, account, ver, features,
                                                    tessarin_core::time::now_unix());
    // Not stored: the next resolution of this hash asks again.
    (void)co_await std::move(storing);
  } else if (!ver.empty()) {
    base::log::debug(kLivenessLogTarget, "caps for {} do not hash to {}; not stored", entity, ver);
  }
  const bool is_gateway = std::ranges::any_of(
      result.identities, [](const auto& identity) { return identity.category == "gateway"; });
  // Features that did not match `ver` are still returned; the mismatch only keeps them out of the
  // table.
  co_return CapsFeatures{.features = std::move(features), .is_gateway = is_gateway};
}

rt::Task<std::optional<std::string>> resolve_resource_client_name(
    transport::IqRequester& requester, Pool pool, std::string account, std::string bare_jid,
    std::string resource, std::string full_jid, std::string ver) {
  // The lambda borrows the parameters by reference, which holds because they live in the coroutine
  // frame until the await below is done.
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
    auto name = sql::first(
        db,
        "SELECT app_name FROM software_version\n"
        "         WHERE account = ?1 AND jid = ?2 AND resource = ?3",
        [](SQLite::Statement& row) { return sql::optional_text(row, 0); }, account, bare_jid,
        resource);
    return name ? *name : std::nullopt;
  });
  auto stored = co_await std::move(reading);
  if (stored && *stored && !(*stored)->empty()) co_return std::move(**stored);

  auto resolving = caps_features(requester, pool, account, full_jid, ver);
  std::optional<CapsFeatures> caps = co_await std::move(resolving);
  if (!caps || caps->is_gateway ||
      std::ranges::find(caps->features, kVersionFeature) == caps->features.end()) {
    co_return std::nullopt;
  }

  std::string id = tessarin_core::time::unique_id("ver");
  auto query = xmpp::xep::software_version::make_query(id, full_jid);
  auto asking = requester.iq_round_trip(std::move(id), std::move(query));
  auto answer = co_await std::move(asking);
  if (!answer) {
    base::log::debug(kLivenessLogTarget, "version query for {} failed: {}", full_jid,
                     answer.error().to_string());
    co_return std::nullopt;
  }
  if (!*answer) co_return std::nullopt;
  auto version = xmpp::xep::software_version::SoftwareVersion::parse(**answer);
  if (!version) co_return std::nullopt;

  // The upsert replaces an earlier answer of the same resource. An empty name is written too, but
  // the read above skips it, so the next call asks again.
  auto writing = pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "INSERT INTO software_version (account, jid, resource, app_name, app_version, "
                 "os)\n"
                 "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                 "         ON CONFLICT(account, jid, resource) DO UPDATE SET\n"
                 "             app_name = excluded.app_name,\n"
                 "             app_version = excluded.app_version,\n"
                 "             os = excluded.os",
                 account, bare_jid, resource, version->name, version->version, version->os);
    return base::ok();
  });
  // A name that cannot be kept is still this resolution's answer.
  (void)co_await std::move(writing);
  if (version->name.empty()) co_return std::nullopt;
  // The name is moved out only now because the write above reads it by reference.
  co_return std::move(version->name);
}

}  // namespace tessarin_proto::ops::liveness
