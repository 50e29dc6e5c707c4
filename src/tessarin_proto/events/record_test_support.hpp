#pragma once

// For tests: a subscriber of the event bus that records every event delivered to it, readable
// from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_proto::events::test_support {

// Every event delivered to it, in order, readable from any thread.
class EventRecord {
 public:
  void add(std::shared_ptr<const AppEvent> event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The payloads of one kind, in order.
  template <class P>
  std::vector<P> of() const {
    std::lock_guard lock(mutex_);
    std::vector<P> found;
    for (const auto& event : events_) {
      if (const P* payload = event->get_if<P>()) found.push_back(*payload);
    }
    return found;
  }
  // The names of the events, in order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& event : events_) found.emplace_back(event->name());
    return found;
  }

 private:
  mutable std::mutex mutex_;
  // Shared as the bus delivers them: an event is not copied.
  std::vector<std::shared_ptr<const AppEvent>> events_;
};

class EventRecorder : public rt::Actor<EventRecorder> {
 public:
  explicit EventRecorder(std::shared_ptr<EventRecord> record) : record_(std::move(record)) {}
  void handle(EventReceived m, Context&) { record_->add(m.event); }

 private:
  std::shared_ptr<EventRecord> record_;
};

}  // namespace tessarin_proto::events::test_support
