#pragma once

// The resume replay: after a stream-management resumption the session holds its bootstrap back
// until the server has answered an acknowledgement request (proving the resumed stream alive)
// and the account's rooms have been loaded and their nicknames seeded. Every stanza that
// arrives meanwhile restarts the 30 s wait; silence for 30 s, or a request that cannot be sent,
// abandons the stream for a fresh connection.
//
// This is the replay's state and its rules; the session actor arms its timer and acts on what
// the rules answer.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/task.hpp"

namespace tessarin_session::actor {

inline constexpr auto kResumeReplayAckTimeout = std::chrono::seconds(30);

struct ResumeReplayState {
  // Armed while the replay waits for the server's answer.
  std::optional<rt::AbortHandle> timer;
  std::string own_bare_jid;
  std::string own_full_jid;
  // The connection epoch when the replay started.
  std::uint64_t epoch = 0;
  std::vector<std::pair<std::string, std::string>> seeded_rooms;
  // Inbound elements seen while waiting.
  std::uint32_t replayed = 0;
  bool rooms_seeded = false;

  bool waiting() const { return timer.has_value(); }
  // Both conditions of the end hold: the answer came and the rooms are seeded.
  bool finished() const { return !timer && rooms_seeded; }
  // One more inbound element while waiting (saturating).
  void count_replayed() {
    if (replayed < std::numeric_limits<std::uint32_t>::max()) ++replayed;
  }
  // Empties the timer slot, cancelling the timer.
  void disarm() {
    if (timer) timer->abort();
    timer.reset();
  }
};

}  // namespace tessarin_session::actor
