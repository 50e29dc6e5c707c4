#pragma once

// The session's in-memory record of its group chats, kept for the live session and replaced by
// an empty one whenever the session's work is cleared: the own nickname in each room and the
// contact photos already looked up.
// Room JIDs and nicknames are plain texts compared byte for byte.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
  std::size_t room_count() const { return room_nicks_.size(); }
  // Records a contact's advertised photo ("jid\nhash"); false when it was recorded before, so
  // that one photo is looked up once per session.
  bool insert_avatar_key(std::string key) { return avatar_keys_.insert(std::move(key)).second; }

 private:
  std::unordered_map<std::string, std::string> room_nicks_;
  std::unordered_set<std::string> avatar_keys_;
};

}  // namespace tessarin_session::actor
