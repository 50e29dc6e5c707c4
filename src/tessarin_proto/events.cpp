#include "tessarin_proto/events.hpp"

namespace tessarin_proto::events {

AppEvent::AppEvent(const AppEvent& other) = default;
AppEvent::AppEvent(AppEvent&& other) noexcept = default;
AppEvent& AppEvent::operator=(const AppEvent& other) = default;
AppEvent& AppEvent::operator=(AppEvent&& other) noexcept = default;
AppEvent::~AppEvent() = default;

std::string_view AppEvent::name() const {
  return std::visit([](const auto& payload) { return payload.kName; }, payload);
}

}  // namespace tessarin_proto::events
