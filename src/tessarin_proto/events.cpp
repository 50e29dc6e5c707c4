#include "tessarin_proto/events.hpp"

namespace tessarin_proto::events {

std::string_view AppEvent::name() const {
  return std::visit([](const auto& payload) { return payload.kName; }, payload);
}

}  // namespace tessarin_proto::events
