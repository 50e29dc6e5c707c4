/*
 * Turns a publish-subscribe event message into an InboundOutcome, choosing a handler by the node
 * the items belong to. The router reads the sender and the first items notification, reduces the
 * sender to its bare address and compares that with the own account. Each handler then appends
 * what it can parse to the shared outcome and skips items it cannot use. Some nodes count only
 * when they come from the own account, and the subscription node means different things for the
 * own account and for a contact. Nodes without a handler of their own are treated as channels.
 */
#include "tessarin_proto/engine/inbound/pep.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"
#include "tessarin_proto/geoloc.hpp"
#include "tessarin_proto/ops/avatars_select.hpp"
#include "tessarin_proto/ops/channel.hpp"
#include "tessarin_proto/ops/channel_follow.hpp"
#include "tessarin_proto/ops/muc_bookmark.hpp"
#include "tessarin_proto/ops/notification_settings.hpp"
#include "tessarin_proto/ops/translate_vcard.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0060_pubsub_event.hpp"
#include "xmpp/xep/0084_user_avatar.hpp"
#include "xmpp/xep/0384_omemo.hpp"
#include "xmpp/xep/0402_bookmarks.hpp"
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace tessarin_proto::engine::inbound::pep {

namespace {

namespace avatar = xmpp::xep::avatar;
namespace omemo = xmpp::xep::omemo;
using tessarin_data::db::discovered_channel::DiscoveredChannel;
using xmpp::xep::pubsub_event::ItemsEvent;

constexpr std::string_view kDevicesTarget = "tessarin_crypto::omemo::devices";
constexpr std::string_view kVcard4Node = "urn:xmpp:vcard4";
constexpr std::string_view kSubscriptionNode = "urn:xmpp:pubsub:subscription";

// Copies the ids in their original order, leaving out empty ones, so that retractions without a
// usable id never reach the outcome.
std::vector<std::string> non_empty(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

// Gathers the devices of all items into one list, so an event with several items still yields at
// most one entry. The omemo2 flag selects the format to parse and is stored with the list.
void device_list(InboundOutcome& outcome, const ItemsEvent& event, const std::string& contact,
                 bool own, bool omemo2) {
  std::vector<omemo::DeviceEntry> devices;
  std::vector<std::uint32_t> ids;
  for (const auto& item : event.items) {
    if (!item.payload) continue;
    for (auto& entry : omemo::parse_device_list_entries(*item.payload, omemo2)) {
      // The ids are collected only for the log line and must be read before the entry is moved
      // away.
      ids.push_back(entry.id);
      devices.push_back(std::move(entry));
    }
  }
  base::log::debug(kDevicesTarget,
                   "OMEMO device list PEP event: jid={} namespace={} devices={} retracted={}",
                   contact, omemo2 ? omemo::kOmemo2Ns : omemo::kLegacyNs, ids, event.retracted);
  // An empty list from the own account is kept if the event had any item or retraction, so a lone
  // retraction yields a list with zero devices. A contact's list is kept only if at least one
  // device was parsed. This has to be decided before the devices are moved into the outcome.
  bool keep = own ? !(event.items.empty() && event.retracted.empty()) : !devices.empty();
  if (keep) outcome.omemo_devicelists.push_back({contact, std::move(devices), omemo2});
}

// Data items carry only the image bytes, so the media type stays empty and there is no URL. The
// item id serves as the avatar id. Items that fail to decode are skipped without affecting the
// others.
void avatar_data(InboundOutcome& outcome, const ItemsEvent& event, const std::string& contact) {
  for (const auto& item : event.items) {
    if (!item.payload) continue;
    auto bytes = avatar::parse_data(*item.payload);
    if (!bytes) continue;
    outcome.avatars.push_back({contact, item.id.value_or(""), "", std::move(*bytes), std::nullopt});
  }
}

void avatar_metadata(InboundOutcome& outcome, const ItemsEvent& event, const std::string& contact) {
  for (const auto& item : event.items) {
    if (!item.payload) continue;
    auto metadata = avatar::Metadata::parse(*item.payload);
    if (!metadata) continue;
    auto info = ops::avatars::select_avatar_info(std::move(metadata->infos));
    // Metadata that parses but offers no selectable image counts as removal of the avatar, whereas
    // metadata that does not parse is skipped and changes nothing.
    if (!info) {
      outcome.avatar_removals.push_back(contact);
      continue;
    }
    // Decoding and encoding again gives the id one lowercase spelling, so 222F4B becomes 222f4b,
    // and drops entries whose id is not valid hex.
    auto sha1 = base::hex::decode(info->id);
    if (!sha1) continue;
    outcome.avatars.push_back(
        {contact, hex_lower(*sha1), std::move(info->type), std::nullopt, std::move(info->url)});
  }
}

void bookmarks(InboundOutcome& outcome, const ItemsEvent& event) {
  for (const auto& item : event.items) {
    // The item id is the address of the room, so an item without one cannot be assigned to any
    // room.
    if (!item.id || item.id->empty() || !item.payload) continue;
    auto conference = xmpp::xep::bookmarks::Conference::parse(*item.payload);
    if (!conference) continue;
    // The pinned marker is taken out first, and both the notification setting and the serialized
    // text are derived from the remaining extensions. Pinning is therefore reported as a flag and
    // does not appear again in the text.
    auto [pinned, extensions] = ops::muc::split_pinned(std::move(conference->extensions));
    outcome.bookmarks.push_back({
        .notification_setting = ops::notification_settings::notification_setting(
            extensions, ops::notification_settings::own_client_identity()),
        .room_jid = *item.id,
        .nick = conference->nick.value_or(""),
        .name = conference->name.value_or(""),
        .extensions = ops::muc::serialize_extensions(extensions),
        .autojoin = conference->autojoin,
        .pinned = pinned,
    });
  }
  for (auto& room : non_empty(event.retracted)) outcome.bookmark_retractions.push_back(room);
}

// Shared by the own follow list and the lists of contacts; the router decides whether the result
// means followed or discovered. Items that do not parse as a subscription are left out.
std::vector<DiscoveredChannel> follows(const ItemsEvent& event) {
  std::vector<DiscoveredChannel> out;
  for (const auto& item : event.items) {
    if (!item.payload) continue;
    if (auto follow = ops::channel::parse_subscription_item(*item.payload)) {
      out.push_back({std::move(follow->address), std::move(follow->title)});
    }
  }
  return out;
}

// Sorts the items of a channel node into posts, announced ids and retracted ids, and adds them as
// one batch. An item whose payload is not a readable entry lands in none of the three.
void channel(InboundOutcome& outcome, const ItemsEvent& event, const std::string& contact) {
  auto address = tessarin_core::channel::ChannelAddress::make(contact, event.node);
  ChannelItemsRef batch{.address = address, .retracted_ids = non_empty(event.retracted)};
  for (const auto& item : event.items) {
    // This check does not end the handling of the item. Without a payload, the same id is also
    // listed among the announced ones below.
    if (item.id == "urn:xmpp:avatar:metadata") outcome.channel_avatar_updates.push_back(address);
    if (!item.id) continue;
    if (!item.payload) {
      // The notification named the item but did not include its content, so only the id can be
      // passed on.
      batch.announced_ids.push_back(*item.id);
    } else if (auto post = ops::channel::parse_atom_entry(*item.id, *item.payload)) {
      batch.posts.push_back(std::move(*post));
    }
  }
  if (!batch.announced_ids.empty()) {
    base::log::debug(kLogTarget, "{} announced items without payload: {}", address.to_uri(),
                     batch.announced_ids);
  }
  // A batch with nothing in it is dropped, so an event made up only of unreadable entries leaves
  // the outcome empty.
  if (!batch.posts.empty() || !batch.retracted_ids.empty() || !batch.announced_ids.empty()) {
    outcome.channel_items.push_back(std::move(batch));
  }
}

}  // namespace

// Unusable stands for a missing payload, a malformed envelope or an unrelated element. Empty
// stands for a geoloc element that was recognised but gave no location.
ContactLocationPayload classify_location_item(const xmpp::Element* payload) {
  if (!payload) return {ContactLocationPayload::Unusable{}};
  if (payload->is("encrypted", xmpp::xep::pte::kNs)) {
    auto envelope = xmpp::xep::pte::PteEncrypted::parse(*payload);
    if (envelope) return {std::move(*envelope)};
    base::log::warn(kLogTarget, "malformed pubsub encryption envelope: {}",
                    envelope.error().to_string());
    return {ContactLocationPayload::Unusable{}};
  }
  if (payload->is("geoloc", xmpp::xep::geoloc::kNs)) {
    // The location parser takes a list of elements and not a single one, so the payload is copied
    // into a temporary parent whose children are handed over.
    xmpp::Element list;
    list.append(*payload);
    if (auto location = geoloc::parse(list.children())) return {std::move(*location)};
    return {ContactLocationPayload::Empty{}};
  }
  return {ContactLocationPayload::Unusable{}};
}

// An empty optional means the message is not an items notification and was not claimed, while an
// empty outcome means it was claimed but had no effect. The own address must be passed in the same
// bare form that bare_jid produces, because the two are compared as plain strings.
std::optional<InboundOutcome> route_pep_event(const xmpp::Element& message,
                                              std::string_view own_bare_jid) {
  auto from = xmpp::stanza_from(message);
  if (!from || !*from) return std::nullopt;
  auto event = ItemsEvent::first_of(message);
  if (!event) return std::nullopt;
  std::string contact = tessarin_core::bare_jid((*from)->str());
  bool own = contact == own_bare_jid;
  const std::string& node = event->node;

  InboundOutcome outcome;
  if (node == omemo::kLegacyDeviceListNode || node == omemo::kOmemo2DeviceListNode) {
    device_list(outcome, *event, contact, own, node == omemo::kOmemo2DeviceListNode);
  } else if (node == kVcard4Node) {
    std::vector<xmpp::Element> payloads;
    for (const auto& item : event->items) {
      if (item.payload) payloads.push_back(*item.payload);
    }
    // An event with items is reported even if none of them has a payload, while one that only
    // retracts adds nothing.
    if (!event->items.empty()) {
      outcome.vcard_langs.push_back({contact, ops::translate::vcard_lang_items(payloads)});
    }
  } else if (node == avatar::kDataNs) {
    avatar_data(outcome, *event, contact);
  } else if (node == xmpp::xep::bookmarks::kNs) {
    // The node is claimed here even for other senders, so their bookmarks are dropped and do not
    // fall through to the channel handler.
    if (own) bookmarks(outcome, *event);
  } else if (node == xmpp::xep::mds::kNode) {
    if (!own) return outcome;
    for (const auto& item : event->items) {
      auto payload = item.payload ? &*item.payload : nullptr;
      if (auto mds = markers::parse_mds_item(item.id, payload)) {
        outcome.mds_updates.push_back(std::move(*mds));
      }
    }
  } else if (node == avatar::kMetadataNs) {
    avatar_metadata(outcome, *event, contact);
  } else if (node == kSubscriptionNode && own) {
    outcome.followed_channels = follows(*event);
    // For the subscription node, the retracted item ids themselves are reported as the unfollowed
    // channels. Retractions in a contact's list are not looked at.
    outcome.unfollowed_channels = non_empty(event->retracted);
  } else if (node == kSubscriptionNode) {
    outcome.discovered_channels = follows(*event);
    for (const auto& found : outcome.discovered_channels) {
      base::log::info(kLogTarget, "discovered channel {} from contact {}", found.address.to_uri(),
                      contact);
    }
  } else if (node == xmpp::xep::geoloc::kNs) {
    for (const auto& item : event->items) {
      // One entry is added per item, usable or not, so a consumer can tell an unusable item from
      // one that was never sent.
      outcome.contact_locations.push_back(
          {contact, item.id, classify_location_item(item.payload ? &*item.payload : nullptr)});
    }
  } else {
    channel(outcome, *event, contact);
  }
  return outcome;
}

}  // namespace tessarin_proto::engine::inbound::pep
