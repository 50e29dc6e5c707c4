#pragma once

// The account services that the application's command actor asks of the session: OMEMO
// maintenance, the chat encryption modes and the check when a chat opens, channels (follow,
// unfollow, refresh, browsing, node avatars) and the contact and room queries (blog, room
// activity, last seen). Their handlers come with the account services.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "tessarin_core/channel.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::messages {

// ---- OMEMO maintenance ----

// Builds sessions for the contact's devices in one namespace, fetching their bundles.
struct RetryOmemoFingerprint {
  std::string jid;
  tessarin_crypto::omemo::device::OmemoNamespace namespace_ =
      tessarin_crypto::omemo::device::OmemoNamespace::Omemo2;
  using Reply = base::Result<void>;
};

// Loads the contact's device lists again and builds the missing sessions.
struct RefreshOmemoDevices {
  std::string jid;
  using Reply = base::Result<void>;
};

// Builds fresh OMEMO 2 sessions with each of the contact's devices.
struct ResetOmemo2Sessions {
  xmpp::BareJid jid;
  using Reply = base::Result<void>;
};

// ---- Chat encryption modes ----

struct GetChatEncryptionInfo {
  tessarin_core::models::ChatId chat;
  using Reply = tessarin_core::models::EncryptionInfo;
};

// `mode` is a ChatEncryptionMode word; `negotiated`: it comes from a stanza session negotiation
// rather than from the user.
struct SetChatEncryptionMode {
  tessarin_core::models::ChatId chat;
  std::string mode;
  bool negotiated = false;
  using Reply = tessarin_core::models::EncryptionInfo;
};

// Chooses the chat's mode from the peers' published devices; `omemo2_enabled`: OMEMO 2 may be
// chosen.
struct AutoDetectChatEncryption {
  tessarin_core::models::ChatId chat;
  bool omemo2_enabled = false;
  using Reply = tessarin_core::models::EncryptionInfo;
};

// A chat view opened the chat: stale device lists are fetched, a negotiation or an automatic
// mode choice starts when the chat qualifies.
struct AutoDetectEncryptionOnOpen {
  tessarin_core::models::ChatId chat;
};

// Agrees on the chat's mode with the contact's client (the chat's bare JID); one negotiation
// per peer at a time.
struct NegotiateSsn {
  xmpp::BareJid jid;
};

// ---- Channels ----

struct FollowChannel {
  tessarin_core::channel::ChannelAddress address;
  using Reply = tessarin_core::models::FollowChannelPayload;
};

struct UnfollowChannel {
  tessarin_core::channel::ChannelAddress address;
  using Reply = tessarin_core::controller::SimpleResponse;
};

// Reloads the channel's details and newest items from its service; answered when done.
struct RefreshChannel {
  tessarin_core::channel::ChannelAddress address;
};

// The channel nodes of a service; the empty service asks for the overview.
struct BrowseChannelService {
  std::string service;
  using Reply = tessarin_core::models::ChannelBrowsePayload;
};

struct FetchChannelNodeAvatar {
  tessarin_core::channel::ChannelAddress address;
  using Reply = tessarin_core::models::ChannelNodeAvatarPayload;
};

// ---- Contact and room queries ----

// Whether the contact (a bare JID text) has a microblog node.
struct ContactHasBlog {
  std::string jid;
  using Reply = bool;
};

// The room's message activity figure from its disco#info; none when unknown.
struct FetchRoomActivity {
  xmpp::BareJid room;
  using Reply = std::optional<double>;
};

// Asks the contact's server for its last activity and stores it; answered when done.
struct FetchLastSeen {
  xmpp::BareJid jid;
};

}  // namespace tessarin_session::actor::messages
