#pragma once

// The job carried by a decrypted push message: what to do while the application may be
// asleep.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::push_job {

// The job type; its protocol word is the payload's "type".
enum class PushJobKind {
  XmppWake,
  RegistrationChallenge,
  RejoinMuc,
  MucSelfPing,
  LiveLocation,
  DrainSm,
  MucMamCatchup,
  AccountMamRecovery,
  OmemoDecrypt,
  OmemoAnnounce,
  ChannelFetch,
  ProcessPending,
  PrunePendingReadMarkers,
};

struct PushJob {
  PushJobKind kind = PushJobKind::XmppWake;
  // RegistrationChallenge: 22 characters of the URL-safe Base64 alphabet.
  std::string challenge;
  // RejoinMuc: the batch, 0 when not given as a non-negative integer.
  std::size_t batch = 0;
  // OmemoDecrypt: the id, empty when not given as a string.
  std::string id;

  // Reads {"message": {"type": "<word>", ...}}; none for any other shape, an unknown word, or
  // a registration challenge without a valid "challenge".
  static std::optional<PushJob> from_payload(const nlohmann::json& payload);

  bool operator==(const PushJob&) const = default;
};

}  // namespace tessarin_core::push_job

template <>
struct tessarin_core::enums::Table<tessarin_core::push_job::PushJobKind> {
  using E = tessarin_core::push_job::PushJobKind;
  static constexpr std::array<Variant<E>, 13> variants{{
      {E::XmppWake, "XmppWake", "xmpp-wake"},
      {E::RegistrationChallenge, "RegistrationChallenge", "registration-challenge"},
      {E::RejoinMuc, "RejoinMuc", "rejoin-muc"},
      {E::MucSelfPing, "MucSelfPing", "muc-self-ping"},
      {E::LiveLocation, "LiveLocation", "live-location"},
      {E::DrainSm, "DrainSm", "drain-sm"},
      {E::MucMamCatchup, "MucMamCatchup", "muc-mam-catchup"},
      {E::AccountMamRecovery, "AccountMamRecovery", "account-mam-recovery"},
      {E::OmemoDecrypt, "OmemoDecrypt", "omemo-decrypt"},
      {E::OmemoAnnounce, "OmemoAnnounce", "omemo-announce"},
      {E::ChannelFetch, "ChannelFetch", "channel-fetch"},
      {E::ProcessPending, "ProcessPending", "process-pending"},
      {E::PrunePendingReadMarkers, "PrunePendingReadMarkers", "prune-pending-read-markers"},
  }};
};
