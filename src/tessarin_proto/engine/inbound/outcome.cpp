/*
 * Supplies the operations that build, merge and test an inbound outcome. Merging and the emptiness
 * test both walk one table of member pointers, so a new list field has to be entered there, or its
 * records would be dropped by a merge and overlooked by the test. The two optional roster fields
 * are not in the table and are handled by hand in both places.
 */
#include "tessarin_proto/engine/inbound/outcome.hpp"

#include <iterator>
#include <tuple>

#include "tessarin_proto/events.hpp"

namespace tessarin_proto::engine::inbound {

namespace {

// Every list field, in declaration order; append and empty walk them alike.
constexpr auto kLists = std::tuple{
    &InboundOutcome::events,
    &InboundOutcome::replies,
    &InboundOutcome::roster_updates,
    &InboundOutcome::avatars,
    &InboundOutcome::avatar_removals,
    &InboundOutcome::bookmarks,
    &InboundOutcome::bookmark_retractions,
    &InboundOutcome::occupants,
    &InboundOutcome::occupant_identifiers,
    &InboundOutcome::muc_config_changes,
    &InboundOutcome::receipts,
    &InboundOutcome::read_markers,
    &InboundOutcome::displayed_boundaries,
    &InboundOutcome::mds_updates,
    &InboundOutcome::reactions,
    &InboundOutcome::attentions,
    &InboundOutcome::retractions,
    &InboundOutcome::blocking_updates,
    &InboundOutcome::direct_invites,
    &InboundOutcome::omemo_devicelists,
    &InboundOutcome::live_location_updates,
    &InboundOutcome::contact_locations,
    &InboundOutcome::message_attachments,
    &InboundOutcome::translation_attachments,
    &InboundOutcome::room_avatars,
    &InboundOutcome::muc_wait_policy_violations,
    &InboundOutcome::contact_avatars,
    &InboundOutcome::presence_probes,
    &InboundOutcome::vcard_langs,
    &InboundOutcome::channel_items,
    &InboundOutcome::followed_channels,
    &InboundOutcome::unfollowed_channels,
    &InboundOutcome::channel_avatar_updates,
    &InboundOutcome::discovered_channels,
    &InboundOutcome::ssn_received,
};

}  // namespace

// The values follow the field order of the store's record. The result borrows strings from this
// object, so it must not outlive it.
tessarin_data::db::inbound_effects::ReadMarker ReadMarkerRef::to_read_marker() const {
  return {reader, receipt, chat_id, marker_id};
}

MessageAttachmentRef MessageAttachmentRef::for_message(
    const tessarin_core::models::XmppMessage& message, std::string target_id) {
  return {message.chat_id.str(), message.id, std::move(target_id), message.text};
}

// Defaulted here rather than in the header, which sees only the forward declarations of the
// events: destroying or moving the event vector needs the complete type. Declaring the moves also
// makes an outcome move-only.
InboundOutcome::InboundOutcome() = default;
InboundOutcome::InboundOutcome(InboundOutcome&&) noexcept = default;
InboundOutcome& InboundOutcome::operator=(InboundOutcome&&) noexcept = default;
InboundOutcome::~InboundOutcome() = default;

InboundOutcome InboundOutcome::from_event(AppEvent event) {
  InboundOutcome outcome;
  outcome.events.push_back(std::move(event));
  return outcome;
}

// The fold runs one insert per list, so {a, b} merged with {c} becomes {a, b, c}. The elements
// left in the other outcome are moved-from, and its lists keep their length, so it should not be
// read afterwards. It must be a different object, since a vector cannot insert its own range.
void InboundOutcome::append(InboundOutcome&& other) {
  std::apply(
      [&](auto... list) {
        ((this->*list)
             .insert((this->*list).end(), std::make_move_iterator((other.*list).begin()),
                     std::make_move_iterator((other.*list).end())),
         ...);
      },
      kLists);
  // An absent value leaves the current one alone; when both are present, the one merged last wins.
  if (other.roster_replace) roster_replace = std::move(other.roster_replace);
  if (other.roster_version) roster_version = std::move(other.roster_version);
}

bool InboundOutcome::empty() const {
  bool lists_empty =
      std::apply([&](auto... list) { return ((this->*list).empty() && ...); }, kLists);
  // A present roster with no entries still counts as content, because applying it replaces the
  // stored roster.
  return lists_empty && !roster_replace && !roster_version;
}

}  // namespace tessarin_proto::engine::inbound
