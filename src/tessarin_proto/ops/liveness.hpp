#pragma once

// What an entity supports and which client a contact runs: disco#info lookups through the
// database cache (shared by all accounts, never expiring), entity capabilities (XEP-0115)
// resolved into feature lists and kept per account only once their hash verified, and the
// client name of a contact's resource (XEP-0092), kept per account, contact and resource. Part
// of tessarin_proto::ops::liveness.
//
//   auto features = co_await caps_features(requester, pool, account, "a@b/phone", ver);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/transport.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0030_disco.hpp"

namespace tessarin_proto::ops::liveness {

inline constexpr std::string_view kLivenessLogTarget = "tessarin_proto::ops::liveness";

using DiscoInfoResult = xmpp::xep::disco::DiscoInfo;

// How much a lookup trusts the cache.
enum class DiscoCachePolicy : std::uint8_t {
  // A cached result that parses is the answer; nothing is sent.
  CacheFirst,
  // Always asks; the cached result answers only when the query fails or brings no payload.
  Refresh,
};
// "CacheFirst" or "Refresh".
std::string_view policy_text(DiscoCachePolicy policy);

// The features behind an entity-capabilities hash. `is_gateway` is never set when the features
// come from the stored set, which keeps no identities.
struct CapsFeatures {
  std::vector<std::string> features;
  bool is_gateway = false;

  bool operator==(const CapsFeatures&) const = default;
};

// The disco#info of `entity` (the node-less row of the cache). Without a database a plain live
// query that writes nothing. A live answer with a payload is cached (a failed write is ignored)
// and returned, also under CacheFirst; one that is no disco#info fails with "malformed
// disco#info: ", never replaced by the cache. Fails with a failed cache read (nothing sent),
// "invalid disco entity '<entity>'" and the round trip's error, except under Refresh with a
// cached result, which then answers silently. None: an answer without payload and no usable
// cached result.
rt::Task<base::Result<std::optional<DiscoInfoResult>>> cached_or_live_disco(
    transport::IqRequester& requester, std::optional<tessarin_data::db::Pool> pool,
    std::string entity, DiscoCachePolicy policy);

// The features of the account's stored set for a non-empty `ver`; else those of a refreshed
// disco#info of `entity` (the full JID that announced them), stored for `ver` only when they
// hash to it. None when the query fails or brings nothing.
rt::Task<std::optional<CapsFeatures>> caps_features(transport::IqRequester& requester,
                                                    tessarin_data::db::Pool pool,
                                                    std::string account, std::string entity,
                                                    std::string ver);

// Whether the SHA-1 verification string of the result, in Base64, is `ver`.
bool caps_hash_matches(const DiscoInfoResult& result, std::string_view ver);
// The query element as XML text; none when it cannot be written as UTF-8.
std::optional<std::string> serialize_disco_info_element(const xmpp::Element& element);
// Reads back what serialize_disco_info_element wrote (or any well-formed form of the element).
// Fails with "cached disco xml parse failed: " or "cached disco parse failed: ".
base::Result<DiscoInfoResult> parse_cached_disco_info(std::string_view xml);
// The first identity name that is not blank, trimmed.
std::optional<std::string> disco_display_name(const DiscoInfoResult& result);

// The client name of the resource: a stored non-empty name, else (when the capabilities behind
// `ver` list "jabber:iq:version" and name no gateway) the answer of a version query to
// `full_jid`, which is stored, empty name included. Never fails: every failure is no name.
rt::Task<std::optional<std::string>> resolve_resource_client_name(
    transport::IqRequester& requester, tessarin_data::db::Pool pool, std::string account,
    std::string bare_jid, std::string resource, std::string full_jid, std::string ver);

}  // namespace tessarin_proto::ops::liveness
