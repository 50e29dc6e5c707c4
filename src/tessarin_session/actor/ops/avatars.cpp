/*
 * Turns the avatar hash stored for the account into the raw 20 bytes a presence needs, and passes
 * a protocol operation's IQ on to the session's round trip.
 */
#include "tessarin_session/actor/ops/avatars.hpp"

#include <algorithm>
#include <utility>

#include "base/hex.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_session/actor/ops.hpp"

namespace tessarin_session::actor::ops::avatars {

rt::Task<base::Result<std::optional<xmpp::Element>>> ActorIqRequester::iq_round_trip(
    std::string id, xmpp::Element iq) {
  // Both handles are handed over by value, so the two borrowed references have to be valid only
  // until this call is made.
  return ops::iq_round_trip(actor_, sender_, std::move(id), std::move(iq));
}

rt::Task<std::optional<std::array<std::uint8_t, 20>>> own_presence_photo_hash(
    std::string own_bare_jid) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::nullopt;
  auto reading = tessarin_data::db::avatar::entity_hash(*pool, own_bare_jid, own_bare_jid);
  auto hash = co_await std::move(reading);
  if (!hash || !*hash) co_return std::nullopt;
  auto bytes = base::hex::decode(**hash);
  // Forty hexadecimal digits give 20 bytes. The copy below has no bound of its own, so a longer
  // result must stop here.
  if (!bytes || bytes->size() != 20) co_return std::nullopt;
  std::array<std::uint8_t, 20> digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  co_return digest;
}

}  // namespace tessarin_session::actor::ops::avatars
