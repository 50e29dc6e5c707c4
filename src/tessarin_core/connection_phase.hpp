#pragma once

// The connection phase that the user interface shows for the session's connection. Part of
// tessarin_core::connection; the connection state that reduces to it joins it there.

#include <array>
#include <cstdint>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::connection {

// Numbered as the QML enum singleton numbers it.
enum class ConnectionPhase : std::int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Offline = 3,
  Suspended = 4,
};

}  // namespace tessarin_core::connection

template <>
struct tessarin_core::enums::Table<tessarin_core::connection::ConnectionPhase> {
  using E = tessarin_core::connection::ConnectionPhase;
  static constexpr std::array<Variant<E>, 5> variants{{
      {E::Disconnected, "Disconnected"},
      {E::Connecting, "Connecting"},
      {E::Connected, "Connected"},
      {E::Offline, "Offline"},
      {E::Suspended, "Suspended"},
  }};
};
