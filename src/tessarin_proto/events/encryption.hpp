#pragma once

// Events of OMEMO devices and trust, chats' encryption and stanza session negotiation.

#include <string>
#include <string_view>

#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/chat_updates.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"

namespace tessarin_proto::events {

// The stored OMEMO device list of a JID changed.
struct OmemoDevicesChanged {
  static constexpr std::string_view kName = "OmemoDevicesChanged";
  std::string jid;
};

// The OMEMO devices of a chat or their trust changed.
struct OmemoTrustChanged {
  static constexpr std::string_view kName = "OmemoTrustChanged";
  std::string chat_id;
};

// A chat's encryption mode was set or detected.
struct ChatEncryptionModeChanged {
  static constexpr std::string_view kName = "ChatEncryptionModeChanged";
  tessarin_core::models::EncryptionInfo info;
};

// The account's OMEMO trust mode setting changed.
struct OmemoTrustModeChanged {
  static constexpr std::string_view kName = "OmemoTrustModeChanged";
};

// A contact opted out of OMEMO 2.
struct Omemo2OptOut {
  static constexpr std::string_view kName = "Omemo2OptOut";
  std::string contact_jid;
  // Empty when none was given.
  std::string reason;
};

// A negotiation message from a peer; offered only to waiting flows.
struct SsnReplied {
  static constexpr std::string_view kName = "SsnReplied";
  xmpp::FullJid from;
  xmpp::xep::ssn::SsnStanza stanza;
};

struct ChatEncryptionChanged {
  static constexpr std::string_view kName = "ChatEncryptionChanged";
  tessarin_core::models::ChatEncryptionUpdate update;
};

}  // namespace tessarin_proto::events
