#pragma once

// The stream positions of sends that are being recorded on their rows. An acknowledgement
// waits for the recordings it covers before it confirms rows by their recorded positions:
// applied before a row's position is written, it would pass the row by, and when no later
// acknowledgement comes (the last send of a burst) the row would stay Pending although the
// server has the message. Used on the session actor's thread only.

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "rt/notify.hpp"

namespace tessarin_session::actor {

class SendPositionRecordings {
  using Position = std::pair<std::string, std::uint32_t>;

 public:
  // One position being recorded, until this ends.
  class Recording {
   public:
    Recording(SendPositionRecordings& owner, std::multiset<Position>::iterator position)
        : owner_(&owner), position_(position) {}
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording() { owner_->finish(position_); }

   private:
    SendPositionRecordings* owner_;
    std::multiset<Position>::iterator position_;
  };

  Recording start(std::string stream_id, std::uint32_t seq) {
    return Recording(*this, running_.emplace(std::move(stream_id), seq));
  }

  // Returns once no recording of `stream_id` at or below `h` runs.
  rt::Task<void> settled_through(std::string stream_id, std::uint32_t h) {
    while (covers(stream_id, h)) co_await finished_.notified();
  }

 private:
  bool covers(const std::string& stream_id, std::uint32_t h) const {
    auto first = running_.lower_bound(Position{stream_id, 0});
    return first != running_.end() && first->first == stream_id && first->second <= h;
  }
  void finish(std::multiset<Position>::iterator position) {
    running_.erase(position);
    finished_.notify_waiters();
  }

  std::multiset<Position> running_;
  rt::Notify finished_;
};

}  // namespace tessarin_session::actor
