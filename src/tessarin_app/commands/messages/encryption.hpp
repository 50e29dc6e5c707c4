#pragma once

// A chat's encryption: its mode, the OMEMO devices of the people in it, their trust, and the
// maintenance of the OMEMO sessions with a contact. Every command answers.

#include <optional>
#include <string>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands::messages {

// ---- Encryption modes ----

struct RequestChatEncryptionInfo {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::EncryptionInfo;
};

// `mode`: "plaintext", "omemo2" or "omemo_legacy", passed on unchecked.
struct SetChatEncryptionModeRequested {
  tessarin_core::models::ChatId chat_id;
  std::string mode;
  using Reply = tessarin_core::models::EncryptionInfo;
};

struct AutoDetectEncryptionRequested {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::EncryptionInfo;
};

// ---- Devices and trust ----

struct RequestOmemoDevices {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::OmemoDevicesPayload;
};

// No mode clears the contact's override.
struct SetOmemoTrustOverrideRequested {
  tessarin_core::models::ChatId chat_id;
  std::optional<tessarin_core::enums::OmemoTrustMode> mode;
  using Reply = tessarin_core::models::OmemoTrustUpdatePayload;
};

// `fingerprint`: the one the page showed; the trust is set only while it is still the stored
// one. `device_id` is decimal.
struct SetOmemoDeviceTrustRequested {
  tessarin_core::models::ChatId chat_id;
  tessarin_core::enums::OmemoDeviceTrust trust =
      tessarin_core::enums::OmemoDeviceTrust::AutomaticallyTrusted;
  std::string contact_jid;
  std::string namespace_;
  std::string device_id;
  std::string fingerprint;
  using Reply = tessarin_core::models::OmemoTrustUpdatePayload;
};

// ---- Session maintenance ----

struct RefreshOmemoDevicesRequested {
  tessarin_core::models::ChatId chat_id;
  using Reply = tessarin_core::models::OmemoTrustUpdatePayload;
};

struct ResetOmemo2SessionsRequested {
  xmpp::BareJid jid;
  using Reply = tessarin_core::models::OmemoTrustUpdatePayload;
};

// `namespace_`: exactly "urn:xmpp:omemo:2" or "eu.siacs.conversations.axolotl".
struct RetryOmemoFingerprintRequested {
  tessarin_core::models::ChatId chat_id;
  std::string contact_jid;
  std::string namespace_;
  using Reply = tessarin_core::models::OmemoTrustUpdatePayload;
};

}  // namespace tessarin_app::commands::messages
