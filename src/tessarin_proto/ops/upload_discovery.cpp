// Finding the account's HTTP upload service and its size limit with service discovery.

#include <utility>

#include "tessarin_core/time.hpp"
#include "tessarin_proto/managed_client_push.hpp"
#include "tessarin_proto/ops/upload.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0363_http_file_upload.hpp"

namespace tessarin_proto::ops::upload {
namespace {

// What an upload is held to when the service names no limit.
constexpr std::uint64_t kDefaultUploadLimit = 104857600;

}  // namespace

// Takes one optional leading "+" and then decimal digits only. An empty text, a lone "+", a "-", a
// space or a value over 64 bits gives nullopt.
std::optional<std::uint64_t> parse_max_file_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so that it can't wrap. At the last digit of
    // 18446744073709551615 the value equals (UINT64_MAX - 5) / 10 and passes; with a final 6 the
    // bound is one lower and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<UploadService> upload_service_from_disco(std::string_view entity,
                                                       const xmpp::xep::disco::DiscoInfo& info) {
  namespace http_upload = xmpp::xep::http_upload;
  // The feature decides whether the entity is a service at all; the forms only add the limit.
  if (std::ranges::find(info.features, http_upload::kNs) == info.features.end()) {
    return std::nullopt;
  }
  UploadService service{.jid = std::string(entity)};
  for (const auto& form : info.extensions) {
    if (form.form_type() != http_upload::kNs) continue;
    // A field without a usable number announces 0, which is not the same as no limit:
    // max_file_size stays unset only when the field is absent.
    if (const auto* field = form.field("max-file-size")) {
      service.max_file_size =
          field->values.empty() ? 0 : parse_max_file_size(field->values.front()).value_or(0);
    }
    // Only the first form of the upload type counts, even when it lacks the field and a later one
    // has it.
    break;
  }
  return service;
}

// Every failure becomes nullopt, so one item that answers with an error doesn't end the caller's
// walk through the others.
rt::Task<std::optional<UploadService>> discover_entity_upload_service(
    transport::IqRequester& requester, std::string entity) {
  std::string id = tessarin_core::time::unique_id("disco-info");
  auto request = managed_client::build_disco_request(entity, id);
  if (!request) co_return std::nullopt;
  auto answer = co_await requester.iq_round_trip(std::move(id), std::move(*request));
  // The outer check is a failed request, the inner one a result without a payload.
  if (!answer || !*answer) co_return std::nullopt;
  auto info = xmpp::xep::disco::DiscoInfo::parse(**answer);
  if (!info) co_return std::nullopt;
  co_return upload_service_from_disco(entity, *info);
}

// Asks the domain itself first, then its items one after another; the first one with the upload
// feature wins and the rest are not asked.
rt::Task<base::Result<UploadService>> discover_upload_service_info(
    transport::IqRequester& requester, std::string own_jid) {
  const auto at = own_jid.find('@');
  if (at == std::string::npos) co_return base::fail("own jid has no domain: " + own_jid);
  std::string domain = own_jid.substr(at + 1);
  // Cuts at a second "@": "me@a@b" asks "a".
  domain = domain.substr(0, domain.find('@'));

  if (auto service = co_await discover_entity_upload_service(requester, domain)) {
    co_return std::move(*service);
  }
  // The probe above hides a bad JID behind nullopt, so this parse is what gives the caller a
  // reason, as for "me@" with its empty domain.
  auto domain_jid = xmpp::Jid::parse(domain);
  if (!domain_jid) {
    co_return base::fail("invalid domain jid '" + domain + "': " + domain_jid.error().to_string());
  }
  std::string id = tessarin_core::time::unique_id("disco-items");
  auto request = xmpp::make_iq(xmpp::IqType::Get, id)
                     .set_attr("to", domain_jid->str())
                     .append(xmpp::xep::disco::DiscoItems{}.to_element());
  auto answer = co_await requester.iq_round_trip(std::move(id), std::move(request));
  if (!answer) co_return std::move(answer.error());
  if (!*answer) co_return base::fail("no disco#items result from " + domain);
  auto items = xmpp::xep::disco::DiscoItems::parse(**answer);
  if (!items) co_return base::fail("malformed disco#items: " + items.error().to_string());
  for (const auto& item : items->items) {
    if (auto service = co_await discover_entity_upload_service(requester, item.jid.str())) {
      co_return std::move(*service);
    }
  }
  co_return base::fail("no XEP-0363 HTTP upload service found on " + domain);
}

// Unlike upload_service_from_disco, this looks at forms of every type and skips values that don't
// parse. With "-1" in one form and "2048" in the next it returns 2048, where discovery announces
// 0. Any failure on the way gives the default, so the caller always has a number to check against.
rt::Task<std::uint64_t> upload_size_limit(transport::IqRequester& requester,
                                          std::string service_jid) {
  std::string id = tessarin_core::time::unique_id("disco-info");
  auto request = managed_client::build_disco_request(service_jid, id);
  if (!request) co_return kDefaultUploadLimit;
  auto answer = co_await requester.iq_round_trip(std::move(id), std::move(*request));
  if (!answer || !*answer) co_return kDefaultUploadLimit;
  auto info = xmpp::xep::disco::DiscoInfo::parse(**answer);
  if (!info) co_return kDefaultUploadLimit;
  for (const auto& form : info->extensions) {
    const auto* field = form.field("max-file-size");
    if (field == nullptr || field->values.empty()) continue;
    if (auto limit = parse_max_file_size(field->values.front())) co_return *limit;
  }
  co_return kDefaultUploadLimit;
}

}  // namespace tessarin_proto::ops::upload
