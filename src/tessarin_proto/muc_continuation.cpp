/*
 * Filters the known rooms down to the selected ones as targets, then builds for a target either
 * its join presence or the ping to its own occupant address.
 */
#include "tessarin_proto/muc_continuation.hpp"

#include "tessarin_proto/engine/outbound.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace tessarin_proto::muc_continuation {

std::vector<MucJoinTarget> continuation_targets(const std::vector<RoomRecord>& rooms) {
  std::vector<MucJoinTarget> out;
  for (const auto& room : rooms) {
    if (room.selected) out.push_back({room.room, room.nick});
  }
  return out;
}

std::optional<xmpp::Element> build_muc_join_presence(
    const MucJoinTarget& target, bool no_history,
    const std::optional<xmpp::xep::vcard_update::VcardUpdate>& avatar) {
  return engine::outbound::build_muc_join(target.room, target.nick, no_history, avatar);
}

std::optional<xmpp::Element> build_muc_self_ping(std::string iq_id, const MucJoinTarget& target) {
  // Checked first because occupant() would otherwise yield the room with a bare trailing slash,
  // which names no occupant to ping.
  if (target.nick.empty()) return std::nullopt;
  auto to = xmpp::Jid::parse(target.occupant());
  if (!to) return std::nullopt;
  return xmpp::xep::ping::make_ping(std::move(iq_id), *to);
}

}  // namespace tessarin_proto::muc_continuation
