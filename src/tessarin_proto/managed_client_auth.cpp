/*
 * Turns an account's password and stored profile into the login configuration, and writes token
 * changes back to the account store. Loading opens the database, fetches the profile and passes it
 * to auth_config, which checks the token's expiry first and the user-agent id second; either being
 * bad refuses the whole configuration. User-agent ids are reduced to their 32 digits and then
 * regrouped, so every accepted spelling of an id yields the same text.
 */
#include "tessarin_proto/managed_client_auth.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "tessarin_data/db.hpp"

namespace tessarin_proto::managed_client {

namespace {

namespace account = tessarin_data::db::account;

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Where the hyphens of the hyphenated form stand.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Covers ASCII only and ignores the locale, which is enough because the caller has already checked
// the character with is_hex.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The 32 digits of a UUID in one of its four text forms.
base::Result<std::string> uuid_digits(std::string_view text) {
  // The match is case-sensitive: "URN:UUID:" before a hyphenated id is not stripped, and the text
  // then fails on its length of 45.
  if (text.starts_with(kUrnPrefix)) {
    text.remove_prefix(kUrnPrefix.size());
  } else if (text.starts_with('{')) {
    if (!text.ends_with('}')) return base::fail("braced form without closing brace");
    // A lone "{" has already failed the closing-brace test, so the size is at least 2 and the
    // subtraction cannot wrap. "{}" leaves an empty text, which fails on its length.
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = std::ranges::find(kHyphens, i) != std::end(kHyphens);
      // Fails both for a missing hyphen and for a stray one. The reported position counts from 1
      // in the text left after the prefix or brace is gone: a wrong character at index 8 is
      // character 9.
      if (hyphen_place != (text[i] == '-')) {
        return base::fail(fmt::format("invalid group at character {}", i + 1));
      }
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return base::fail(
        fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
  }
  // Both forms arrive with 32 characters. Only the places of the hyphens have been checked so far,
  // so letters such as "g" are caught here.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (!is_hex(digits[i])) {
      return base::fail(
          fmt::format("invalid character: expected a hexadecimal digit, found {:?}", digits[i]));
    }
    digits[i] = lower(digits[i]);
  }
  return digits;
}

// The hyphenated lower-case form of a UUID given in any of its forms.
base::Result<std::string> parse_uuid(std::string_view text) {
  auto digits = uuid_digits(text);
  if (!digits) return digits.error();
  std::string hyphenated;
  // Subtracting i removes the hyphens that stood before each place: 8, 13, 18, 23 become the digit
  // offsets 8, 12, 16, 20. The last round runs to the end at 32, which gives groups of 8, 4, 4, 4
  // and 12 digits.
  for (std::size_t i = 0, from = 0; i <= std::size(kHyphens); ++i) {
    const std::size_t to = i < std::size(kHyphens) ? kHyphens[i] - i : digits->size();
    if (i) hyphenated += '-';
    hyphenated.append(*digits, from, to - from);
    from = to;
  }
  return hyphenated;
}

// The stored expiry as a date-time, when a calendar date holds it.
base::Result<std::chrono::sys_seconds> expiry_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Floor division: a time before 1970 belongs to the day that began before it.
  std::int64_t day = unix_seconds / 86400;
  // Integer division truncates toward zero: -1 / 86400 is 0 with remainder -1, and the decrement
  // makes it day -1, 1969-12-31.
  if (unix_seconds % 86400 < 0) --day;
  // The bounds are the first and last day std::chrono::year can name. Comparing whole days lets
  // the last day count up to its final second.
  const std::int64_t first = sys_days(year::min() / January / 1).time_since_epoch().count();
  const std::int64_t last = sys_days(year::max() / December / 31).time_since_epoch().count();
  if (day < first || day > last) return base::fail("invalid stored FAST expiry");
  return sys_seconds(seconds(unix_seconds));
}

}  // namespace

base::Result<AuthConfig> auth_config(std::string password,
                                     const account::XmppAuthProfile& profile) {
  std::optional<xmpp::xep::fast::Credential> credential;
  if (profile.credential) {
    // A bad expiry fails the configuration instead of dropping the token and going on with the
    // password.
    auto expiry = expiry_time(profile.credential->expires_at);
    if (!expiry) return expiry.error();
    credential = xmpp::xep::fast::Credential{profile.credential->mechanism,
                                             profile.credential->token, *expiry};
  }
  auto id = parse_uuid(profile.user_agent_id);
  // An empty id, for example, ends up here with the reason "invalid length: expected 32 or 36
  // characters, found 0".
  if (!id) return base::fail("invalid stored XMPP user-agent id: " + id.error().to_string());
  // The client tag, request_fast_token and inline_sm are not named, so they keep the defaults of
  // AuthConfig.
  return AuthConfig{
      .password = std::move(password),
      .user_agent = {std::move(*id), std::string(kUserAgentSoftware), std::nullopt},
      .fast_credential = std::move(credential),
  };
}

rt::Task<base::Result<AuthConfig>> load_auth_config(std::string account, std::string password) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return pool.error();
  // Before `::` only namespaces and types are looked up, so `account::` means the namespace
  // although the parameter has the same name.
  auto loading = account::load_or_create_xmpp_auth_profile(*pool, std::move(account));
  auto profile = co_await std::move(loading);
  if (!profile) co_return profile.error();
  co_return auth_config(std::move(password), *profile);
}

// Rounds a finer expiry down, never up: 100.9 s is stored as 100, so the stored token does not
// appear to live longer than the real one.
StoredFastCredential stored_fast_credential(const xmpp::xep::fast::Credential& credential) {
  return StoredFastCredential{
      .mechanism = credential.mechanism,
      .token = credential.token,
      .expires_at =
          std::chrono::floor<std::chrono::seconds>(credential.expiry.time_since_epoch()).count(),
  };
}

rt::Task<base::Result<void>> persist_fast_credential_update(
    std::string account, xmpp::xep::fast::CredentialUpdate update) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return pool.error();
  // An update that holds no credential falls through to the clearing below.
  if (auto* credential = std::get_if<xmpp::xep::fast::Credential>(&update)) {
    StoredFastCredential stored = stored_fast_credential(*credential);
    auto storing =
        account::store_fast_credential(*pool, std::move(account), std::move(stored.mechanism),
                                       std::move(stored.token), stored.expires_at);
    co_return co_await std::move(storing);
  }
  auto clearing = account::clear_fast_credential(*pool, std::move(account));
  co_return co_await std::move(clearing);
}

}  // namespace tessarin_proto::managed_client
