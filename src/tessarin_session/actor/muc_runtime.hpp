#pragma once

// The session's in-memory record of its group chats, kept for the live session and replaced by
// an empty one whenever the session's work is cleared: the own nickname in each room, the
// contact photos already looked up, the rooms with a join flow in flight (and the presences each
// sent meanwhile), the rooms the automatic join phase still awaits and the group sends held until
// their room is joined.
// Room JIDs and nicknames are plain texts compared byte for byte.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessarin_core/controller.hpp"

namespace tessarin_session::actor {

class MucRuntime {
 public:
  std::optional<std::string> room_nick_cloned(std::string_view room) const {
    auto it = room_nicks_.find(std::string(room));
    if (it == room_nicks_.end()) return std::nullopt;
    return it->second;
  }
  void set_room_nick(std::string room, std::string nick) {
    room_nicks_.insert_or_assign(std::move(room), std::move(nick));
  }
  // Records the nickname only when the room has none; returns the recorded one.
  const std::string& ensure_room_nick(std::string room, std::string nick) {
    return room_nicks_.try_emplace(std::move(room), std::move(nick)).first->second;
  }
  // Replaces every nickname.
  void replace_room_nicks(const std::map<std::string, std::string>& nicks) {
    room_nicks_.clear();
    for (const auto& [room, nick] : nicks) room_nicks_.emplace(room, nick);
  }
  void forget_room_nick(std::string_view room) { room_nicks_.erase(std::string(room)); }
  // Every recorded nickname, by room.
  std::map<std::string, std::string, std::less<>> room_nicks() const {
    return {room_nicks_.begin(), room_nicks_.end()};
  }
  std::size_t room_count() const { return room_nicks_.size(); }
  // Records a contact's advertised photo ("jid\nhash"); false when it was recorded before, so
  // that one photo is looked up once per session.
  bool insert_avatar_key(std::string key) { return avatar_keys_.insert(std::move(key)).second; }

  // A join flow for the room is in flight: the flow decides the room's join, not the events
  // that inbound stanzas carry about it.
  bool is_flow_pending(std::string_view room) const {
    return pending_join_flows_.contains(std::string(room));
  }
  void add_pending_flow(std::string room) { pending_join_flows_.insert(std::move(room)); }
  void remove_pending_flow(std::string_view room) {
    pending_join_flows_.erase(std::string(room));
    join_presence_counts_.erase(std::string(room));
  }
  // Counts one presence from the room when its join flow is in flight; false otherwise.
  bool count_join_presence(const std::string& room) {
    if (!pending_join_flows_.contains(room)) return false;
    ++join_presence_counts_[room];
    return true;
  }
  const std::unordered_map<std::string, std::uint32_t>& join_presence_counts() const {
    return join_presence_counts_;
  }

  // The automatic join phase: opened once per batch of rooms while it is not open; true when
  // this call opened it.
  bool open_autojoin_sync() { return !std::exchange(autojoin_sync_active_, true); }
  // Closes the phase; true when it was open.
  bool close_autojoin_sync() { return std::exchange(autojoin_sync_active_, false); }
  void await_autojoin_room(std::string room) { autojoin_targets_.insert(std::move(room)); }
  // The room is no longer awaited; true when it was.
  bool resolve_autojoin_room(std::string_view room) {
    return autojoin_targets_.erase(std::string(room)) > 0;
  }
  bool awaits_autojoin_rooms() const { return !autojoin_targets_.empty(); }
  bool awaits_autojoin_room(std::string_view room) const {
    return autojoin_targets_.contains(std::string(room));
  }

  // A group send held until its room is joined; the room's sends keep their order.
  void hold_room_send(std::string room, tessarin_core::controller::SendMessageCommand command) {
    queued_room_sends_[std::move(room)].push_back(std::move(command));
  }
  // Takes the room's held sends, oldest first.
  std::vector<tessarin_core::controller::SendMessageCommand> take_room_sends(
      std::string_view room) {
    auto it = queued_room_sends_.find(std::string(room));
    if (it == queued_room_sends_.end()) return {};
    auto sends = std::move(it->second);
    queued_room_sends_.erase(it);
    return sends;
  }
  const std::unordered_map<std::string, std::vector<tessarin_core::controller::SendMessageCommand>>&
  queued_room_sends() const {
    return queued_room_sends_;
  }

 private:
  std::unordered_map<std::string, std::vector<tessarin_core::controller::SendMessageCommand>>
      queued_room_sends_;
  std::unordered_map<std::string, std::string> room_nicks_;
  std::unordered_set<std::string> avatar_keys_;
  std::unordered_set<std::string> pending_join_flows_;
  std::unordered_map<std::string, std::uint32_t> join_presence_counts_;
  std::unordered_set<std::string> autojoin_targets_;
  bool autojoin_sync_active_ = false;
};

}  // namespace tessarin_session::actor
