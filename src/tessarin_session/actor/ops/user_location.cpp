/*
 * Turns a location into the item to publish, either as plain geoloc or sealed for the chosen
 * readers. The encryption setting picks the path in seal, and seal_optional adds the cases in
 * which nothing is to be published. Both read the struct's members while they run, so it must
 * outlive the task.
 */
#include "tessarin_session/actor/ops/user_location.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/ops/encryption_seal.hpp"
#include "tessarin_proto/ops/user_location.hpp"

namespace tessarin_session::actor::ops::user_location {
namespace {

constexpr std::string_view kLocationPublishTarget = "tessarin_session::actor::ops::user_location";
// Where a log line would name the place or its coordinates.
constexpr std::string_view kRedactedLocation = "<redacted>";

}  // namespace

rt::Task<base::Result<xmpp::Element>> LocationPublish::seal(
    tessarin_core::models::GeoLocation location) const {
  xmpp::Element payload = tessarin_proto::ops::user_location::location_payload(location);
  if (!tessarin_core::settings::encrypt_ambient_location()) {
    base::log::info(kLocationPublishTarget, "location publish: sending {} in the clear",
                    kRedactedLocation);
    co_return payload;
  }
  // Checked only on the encrypted path; a clear item needs no readers.
  if (recipients.empty()) co_return base::fail("no recipients to encrypt the location for");
  base::log::info(kLocationPublishTarget, "location publish: encrypting {} for {} recipient(s): {}",
                  kRedactedLocation, recipients.size(), fmt::join(recipients, ", "));
  // The manager is a local of this coroutine, so it lives until the sealing that uses it has
  // ended.
  omemo::WorkOmemoManager engine(transport);
  auto opening = engine.open(account);
  co_await std::move(opening);
  auto sealing = tessarin_proto::ops::encryption::seal_pubsub_payload(
      account, engine.get(), recipients, std::move(payload));
  auto sealed = co_await std::move(sealing);
  // The error is returned in place of an item, so a caller never gets the clear payload while
  // encryption is on.
  if (!sealed) {
    base::log::warn(kLocationPublishTarget, "location publish: could not encrypt: {}",
                    sealed.error().to_string());
    co_return std::move(sealed.error());
  }
  base::log::debug(kLocationPublishTarget, "location publish: sealed as XEP-0477 over OMEMO 2");
  co_return std::move(*sealed);
}

// Three results are possible: an item to publish, an empty optional for nothing to publish, or an
// error when sealing fails.
rt::Task<base::Result<std::optional<xmpp::Element>>> LocationPublish::seal_optional(
    std::optional<tessarin_core::models::GeoLocation> location) const {
  if (!location) co_return std::nullopt;
  // Tested before calling seal, which would report the same situation as an error.
  if (recipients.empty() && tessarin_core::settings::encrypt_ambient_location()) {
    base::log::info(kLocationPublishTarget,
                    "location publish: nobody to encrypt for, publishing nothing");
    co_return std::nullopt;
  }
  auto sealing = seal(std::move(*location));
  auto sealed = co_await std::move(sealing);
  if (!sealed) co_return std::move(sealed.error());
  co_return std::optional<xmpp::Element>(std::move(*sealed));
}

}  // namespace tessarin_session::actor::ops::user_location
