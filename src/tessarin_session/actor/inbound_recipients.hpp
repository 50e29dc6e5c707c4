#pragma once

// Where the inbound executor sends the requests whose handlers belong to other parts of the
// session (room joins, archive range syncs, occupant avatar fetches, service discovery, avatar
// downloads, contact, channel and negotiation requests). Absent: the request is dropped with a
// debug line, and a discovery or download counts as answered with nothing.

#include <optional>
#include <string_view>
#include <utility>

#include "rt/actor.hpp"
#include "tessarin_session/actor/messages/facade.hpp"
#include "tessarin_session/actor/messages/inbound_requests.hpp"
#include "tessarin_session/actor/messages/room_requests.hpp"

namespace tessarin_session::actor {

struct InboundRecipients {
  // Posts to the recipient, or drops the request with a debug line naming it.
  template <class M>
  static void post(const std::optional<rt::Recipient<M>>& recipient, M message,
                   std::string_view what);

  std::optional<rt::Recipient<messages::JoinMuc>> join_muc;
  std::optional<rt::Recipient<messages::EnqueueMucRangeSync>> range_sync;
  std::optional<rt::Recipient<messages::DrainMucAvatarQueue>> drain_muc_avatars;
  std::optional<rt::Recipient<messages::DiscoInfo>> disco_info;
  std::optional<rt::Recipient<messages::FetchAvatarBytes>> fetch_avatar;
  std::optional<rt::Recipient<messages::FetchVcardPhoto>> fetch_vcard_photo;
  std::optional<rt::Recipient<messages::ReplyToPresenceProbes>> presence_probes;
  std::optional<rt::Recipient<messages::SubscriptionRequest>> subscription_request;
  std::optional<rt::Recipient<messages::ApplyChannelFollows>> channel_follows;
  std::optional<rt::Recipient<messages::RecordDiscoveredChannels>> discovered_channels;
  std::optional<rt::Recipient<messages::ApplyChannelItems>> channel_items;
  std::optional<rt::Recipient<messages::RefreshChannelAvatar>> channel_avatar;
  std::optional<rt::Recipient<messages::ReceiveSsnReply>> ssn_reply;
  std::optional<rt::Recipient<messages::AnswerSsn>> ssn_offer;
  std::optional<rt::Recipient<messages::PersistOmemoDevicelists>> omemo_devicelists;
  std::optional<rt::Recipient<messages::ApplyContactLocations>> contact_locations;
  std::optional<rt::Recipient<messages::RefreshRoomAvatar>> room_avatar;
  std::optional<rt::Recipient<messages::RecordOccupantRealJid>> occupant_real_jid;
};

void log_dropped_inbound_request(std::string_view what);

template <class M>
void InboundRecipients::post(const std::optional<rt::Recipient<M>>& recipient, M message,
                             std::string_view what) {
  if (recipient) {
    recipient->do_send(std::move(message));
  } else {
    log_dropped_inbound_request(what);
  }
}

}  // namespace tessarin_session::actor
