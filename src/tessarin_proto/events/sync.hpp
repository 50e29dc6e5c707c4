#pragma once

// The background synchronisations that report their progress, and their events.

#include <array>
#include <string>
#include <string_view>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_proto::events {

// Printed by its variant name (tessarin_core::enums::variant_name).
enum class SyncType {
  MamCatchup,
  // The group-chat join phase.
  MucJoin,
  // The takeover of stanzas stored by the push helper.
  PushTakeover,
  MucSelfPing,
  MucRoomInfo,
  ContactAvatars,
  ContactNicknames,
  RoomAvatars,
};

struct SyncStarted {
  static constexpr std::string_view kName = "SyncStarted";
  SyncType sync_type = SyncType::MamCatchup;
};

struct SyncFinished {
  static constexpr std::string_view kName = "SyncFinished";
  SyncType sync_type = SyncType::MamCatchup;
};

struct SyncError {
  static constexpr std::string_view kName = "SyncError";
  SyncType sync_type = SyncType::MamCatchup;
  std::string message;
};

}  // namespace tessarin_proto::events

template <>
struct tessarin_core::enums::Table<tessarin_proto::events::SyncType> {
  using E = tessarin_proto::events::SyncType;
  static constexpr std::array<Variant<E>, 8> variants{{
      {E::MamCatchup, "MamCatchup"},
      {E::MucJoin, "MucJoin"},
      {E::PushTakeover, "PushTakeover"},
      {E::MucSelfPing, "MucSelfPing"},
      {E::MucRoomInfo, "MucRoomInfo"},
      {E::ContactAvatars, "ContactAvatars"},
      {E::ContactNicknames, "ContactNicknames"},
      {E::RoomAvatars, "RoomAvatars"},
  }};
};
