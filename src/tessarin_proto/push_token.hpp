#pragma once

// The push registration token of the installation: the endpoint the push distributor gave the
// application, with the names the push service needs to route it. Stored as compact JSON under
// "push_token" in app_state. A file push_token.json in the configuration directory, when there
// is one, is imported by the first load that finds no stored token, and removed.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_proto::push_token {

inline constexpr std::string_view kKey = "push_token";
inline constexpr std::string_view kLegacyFile = "push_token.json";
// The application id the token is registered under with the push service.
inline constexpr std::string_view kUnifiedPushAppId = "vuzedid-tessarin.vuzedid-tessarin";
// The push component that receives the registration (a deployment setting).
inline constexpr std::string_view kDefaultPushComponent = "push.tessarin.im";

struct PushTokenState {
  std::string app_id;
  std::string token;
  std::string xmpp_component;
  // "unifiedpush" or "ubports".
  std::string push_module;
  // RFC 3339, UTC.
  std::string updated_at;

  // A record made now for the token; the module is "unifiedpush" when the token comes from a
  // UnifiedPush distributor, else "ubports".
  static PushTokenState make(std::string token, bool unifiedpush);

  // {"app_id":..,"token":..,"xmpp_component":..,"push_module":..,"updated_at":..}.
  std::string to_json() const;
  // An object with the five members in any order (others ignored; a missing or repeated one
  // fails), or an array of the five strings in member order; nothing may follow.
  static base::Result<PushTokenState> from_json(std::string_view text);

  bool operator==(const PushTokenState&) const = default;
};

// The record of the legacy file, which is then removed; none when it cannot be read or parsed
// (it then stays).
std::optional<PushTokenState> import_token_file();
// The stored record; when none is stored, the legacy file's, stored from now on. A stored value
// that does not parse gives none.
rt::Task<base::Result<std::optional<PushTokenState>>> load_token_state();
rt::Task<base::Result<PushTokenState>> save_token_state(std::string token, bool unifiedpush);
// Stores the empty text.
rt::Task<base::Result<void>> clear_token_state();

}  // namespace tessarin_proto::push_token
