#pragma once

// Requests that the inbound executor makes of the session for contacts, channels and stanza
// session negotiation. Their handlers belong to other flows; until those are installed
// (InboundRecipients) the requests are dropped.

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/channel.hpp"
#include "tessarin_data/db/discovered_channel.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/ssn.hpp"

namespace tessarin_session::actor::messages {

// The real JID behind a room occupant's nickname, learnt from the OMEMO device it wrote from.
struct RecordOccupantRealJid {
  std::string room;
  std::string nick;
  std::string real_jid;
};

// Entities that probed the own presence (bare JIDs).
struct ReplyToPresenceProbes {
  std::vector<std::string> jids;
};

// A contact asked to see the own presence.
struct SubscriptionRequest {
  std::string jid;
  std::optional<std::string> nick;
};

// Entries added to and retracted from the own channel subscription list.
struct ApplyChannelFollows {
  std::vector<tessarin_data::db::discovered_channel::DiscoveredChannel> follows;
  std::vector<std::string> unfollows;
};

// Channels seen in a contact's subscription list.
struct RecordDiscoveredChannels {
  std::vector<tessarin_data::db::discovered_channel::DiscoveredChannel> channels;
};

// New, retracted and announced items of followed channels.
struct ApplyChannelItems {
  std::vector<tessarin_proto::engine::inbound::ChannelItemsRef> items;
};

struct RefreshChannelAvatar {
  tessarin_core::channel::ChannelAddress address;
};

// A contact's answer to an own session negotiation offer, or its own offer.
struct ReceiveSsnReply {
  tessarin_proto::ssn::SsnReceived received;
};
struct AnswerSsn {
  tessarin_proto::ssn::SsnReceived received;
};

// Contacts' OMEMO device lists, for the encryption glue to store, announce and build sessions
// for; `live` tells whether the session may talk to the server now.
struct PersistOmemoDevicelists {
  std::string account;
  std::vector<tessarin_proto::engine::inbound::OmemoDevicelistRef> lists;
  bool live = false;
};

// Items of contacts' location nodes, for the location store to apply and announce.
struct ApplyContactLocations {
  std::string account;
  std::vector<tessarin_proto::engine::inbound::ContactLocationRef> locations;
};

// A room whose information and avatar are to be refreshed (from its disco#info, or from the
// photo its presence advertised).
struct RefreshRoomAvatar {
  std::string account;
  tessarin_proto::engine::inbound::RoomAvatarRef room;
};

}  // namespace tessarin_session::actor::messages
