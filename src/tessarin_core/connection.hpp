#pragma once

// The state of the session's XMPP connection, as the session actor publishes it on its watch
// channel, and the phase the interface shows for it.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::connection {

// The numbers are those of the QML enum singleton.
enum class ConnectionPhase { Disconnected, Connecting, Connected, Offline, Suspended };

// The online session, written whole when a stream comes online.
struct ConnectedSession {
  // The account's bare JID.
  std::string bare_jid;
  // The bound full JID.
  std::string full_jid;
  // The stream-management id of the stream.
  std::optional<std::string> sm_stream_id;
  // Stream features: stream management, client state indication, roster versioning.
  bool sm = false;
  bool csi = false;
  bool rosterver = false;

  bool operator==(const ConnectedSession&) const = default;
};

struct ConnectionState {
  // No session.
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  // A connection attempt runs.
  struct Connecting {
    std::chrono::steady_clock::time_point since;
    bool operator==(const Connecting&) const = default;
  };
  // No session and nothing connecting: a connect was refused for lack of a usable network.
  struct Idle {
    std::chrono::steady_clock::time_point since;
    bool operator==(const Idle&) const = default;
  };
  // The stream is online.
  struct Connected {
    ConnectedSession session;
    bool operator==(const Connected&) const = default;
  };
  // The application is suspended and the connection handed over; `network_blocked` when the
  // network going away caused it, not the application going to the background.
  struct Suspended {
    bool network_blocked = false;
    bool operator==(const Suspended&) const = default;
  };

  std::variant<Disconnected, Connecting, Idle, Connected, Suspended> value;

  // Connecting, Connected and Suspended give their phase; Disconnected and Idle give Offline
  // while the process-wide network kind is Offline, else Disconnected.
  ConnectionPhase phase() const;
  // A Connected state becomes Disconnected, releasing its session; others stay as they are.
  void drop_session();
  // The session of a Connected state.
  const ConnectedSession* session() const;

  bool operator==(const ConnectionState&) const = default;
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
