/*
 * Compares two snapshots of a room's occupants to find what changed between them. Each comparison
 * first reduces a snapshot to an index, a set of bare JIDs or a map from lower-cased nick to
 * occupant, so the order of the occupant list matters only between equal nicks. Absent occupants
 * and those without a real JID drop out at that step.
 */
#include "tessarin_core/models/occupants.hpp"

#include <unicase.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

namespace tessarin_core::models {
namespace {

// Being a set, the result is the same when the list is reordered or when one account is present
// under two nicks.
std::set<std::string_view> present_bare_jids(const RoomOccupants& room) {
  std::set<std::string_view> jids;
  for (const auto& occupant : room.occupants) {
    if (occupant.present && occupant.bare_jid) jids.insert(occupant.bare_jid->str());
  }
  return jids;
}

}  // namespace

std::string lower_nick(std::string_view nick) {
  // ASCII (most nicks) maps letter by letter; the rest takes the full case mapping.
  if (std::ranges::all_of(nick, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(nick);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  std::size_t length = 0;
  // With no result buffer given, u8_tolower allocates one with malloc, so it has to go back
  // through std::free. The other null arguments select no language and no normalization.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> lowered(
      u8_tolower(reinterpret_cast<const std::uint8_t*>(nick.data()), nick.size(), nullptr, nullptr,
                 nullptr, &length),
      &std::free);
  // When the conversion fails the nick stays as given, so it then matches only in its exact
  // spelling.
  if (!lowered) return std::string(nick);
  return std::string(reinterpret_cast<const char*>(lowered.get()), length);
}

std::map<std::string, const RoomOccupantView*> RoomOccupants::present_real_jids_by_nick() const {
  std::map<std::string, const RoomOccupantView*> by_nick;
  for (const auto& occupant : occupants) {
    if (!occupant.present || occupant.nick.empty() || !occupant.bare_jid) continue;
    // The pointer leads into the occupants vector, so the map must not outlive this snapshot or a
    // change to that vector.
    by_nick[lower_nick(occupant.nick)] = &occupant;
  }
  return by_nick;
}

bool RoomOccupants::classification_changed(const RoomOccupants& other) const {
  // Identities compare in their stored order, so merely reordering them counts as a change.
  return present_bare_jids(*this) != present_bare_jids(other) || identities != other.identities;
}

std::vector<std::string> RoomOccupants::changed_nicks(const RoomOccupants& previous) const {
  const auto now = present_real_jids_by_nick();
  const auto before = previous.present_real_jids_by_nick();
  std::vector<std::string> changed;
  for (const auto& [nick, occupant] : now) {
    const auto old = before.find(nick);
    if (old == before.end() || old->second->bare_jid != occupant->bare_jid) {
      changed.push_back(nick);
    }
  }
  for (const auto& [nick, occupant] : before) {
    // Nicks in both maps were compared above, so only the missing ones are added and no nick
    // appears twice.
    if (!now.contains(nick)) changed.push_back(nick);
  }
  return changed;
}

}  // namespace tessarin_core::models
