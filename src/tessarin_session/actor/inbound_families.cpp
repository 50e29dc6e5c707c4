/*
 * Carries out the parts of a parsed inbound outcome that concern contacts, rooms, channels and
 * session negotiations. The main function goes through the outcome family by family, moving the
 * data into messages for handlers, into detached tasks or into the actor's contact writes. Events
 * it makes itself are gathered and published in one batch at its end, while live location events
 * are appended to the outcome's own. A second function reads the events afterwards only to update
 * the actor's record of joined rooms and known clients. An empty account name means that nothing
 * may be written, and such data is dropped.
 */
#include "tessarin_session/actor/inbound_families.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/liveness_invite.hpp"
#include "tessarin_session/actor/avatars.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/muc_autojoin.hpp"
#include "tessarin_session/actor/occupants.hpp"
#include "tessarin_session/actor/persist_contacts.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor {

// Leaves a debug line and nothing else; the sender of the request is not told.
void log_dropped_inbound_request(std::string_view what) {
  base::log::debug("tessarin_session::actor", "no handler for {} yet; request dropped", what);
}

namespace inbound {
namespace {

constexpr std::string_view kFamiliesLogTarget = "tessarin_session::actor";

namespace families_engine = tessarin_proto::engine::inbound;
namespace families_events = tessarin_proto::events;

// The names are picked by the variant's index, so their order has to match the order of its
// alternatives. A new alternative needs a name here, or the lookup runs past the array.
std::string_view ssn_kind_name(const xmpp::xep::ssn::SsnStanza& stanza) {
  static constexpr std::string_view kNames[] = {"Request",  "Response",    "Completion",
                                                "Continue", "Renegotiate", "Terminate"};
  return kNames[stanza.value.index()];
}

// Of the live location updates only a stop is written to the database; a new position is merely
// announced.
bool is_live_location_stop(const families_engine::LiveLocationUpdateRef& ref) {
  return std::holds_alternative<families_engine::LiveLocationUpdateRef::Stop>(ref.kind);
}

}  // namespace

// Tells whether the outcome holds data that the function below writes under the account name. It
// has to be kept in step with the writable branches there: a family missing here would not be seen
// as needing an account. Room avatars and contact photos are not listed although they need one
// too, as they also depend on a live stream. A live location update with a position does not
// count, a stop does.
bool directory_writes_under_account(const families_engine::InboundOutcome& outcome) {
  return outcome.roster_replace.has_value() || !outcome.roster_updates.empty() ||
         outcome.roster_version.has_value() || !outcome.vcard_langs.empty() ||
         !outcome.avatars.empty() || !outcome.avatar_removals.empty() ||
         !outcome.blocking_updates.empty() || !outcome.occupant_identifiers.empty() ||
         !outcome.contact_locations.empty() || !outcome.omemo_devicelists.empty() ||
         std::ranges::any_of(outcome.live_location_updates, is_live_location_stop);
}

void execute_directory_families(XmppActor& actor, const rt::Executor& executor,
                                families_engine::InboundOutcome& outcome,
                                const std::unordered_set<std::string>& connected_rooms,
                                const std::string& account) {
  // Without an account the writing branches are skipped, but events, channel messages and
  // negotiation stanzas are still passed on.
  const bool writable = !account.empty();
  const InboundRecipients& recipients = actor.inbound_recipients;
  // Events published at once, ahead of the outcome's own (and behind any earlier outcome's).
  std::vector<families_events::AppEvent> direct;
  if (!outcome.presence_probes.empty()) {
    InboundRecipients::post(recipients.presence_probes,
                            messages::ReplyToPresenceProbes{std::move(outcome.presence_probes)},
                            "presence probes");
  }
  // Subscription requests go to their handler and are never announced from here.
  std::erase_if(outcome.events, [&](const families_events::AppEvent& event) {
    // The handler's message is filled from the event before true is returned, because that removes
    // the event from the list published later.
    const auto* requested = event.get_if<families_events::SubscriptionRequested>();
    if (!requested) return false;
    InboundRecipients::post(
        recipients.subscription_request,
        messages::SubscriptionRequest{.jid = requested->jid, .nick = requested->nick},
        "subscription request");
    return true;
  });
  // The roster, whole or pushed, and its version.
  if (writable &&
      (outcome.roster_replace || !outcome.roster_updates.empty() || outcome.roster_version)) {
    // Roster changes go through the actor's contact writes, as the blocking updates further down
    // do, and not into free-running tasks like the avatars.
    actor.contact_writes.post(
        executor, persist::persist_roster(account, std::move(outcome.roster_updates),
                                          std::move(outcome.roster_replace),
                                          std::move(outcome.roster_version), actor.bus));
  }
  // Contact avatars and their withdrawals.
  if (writable) {
    // Read once for the whole batch and handed over as a plain value: the detached tasks work with
    // the state at this moment, not with a later one.
    const bool live = actor.connection_usable() && actor.conn.sender.has_value();
    for (auto& ref : outcome.avatars) {
      rt::spawn_detached(executor, avatars::handle_avatar(account, std::move(ref), actor.bus,
                                                          actor.inbound_recipients, live));
    }
    for (auto& jid : outcome.avatar_removals) {
      rt::spawn_detached(executor,
                         avatars::handle_avatar_removal(account, std::move(jid), actor.bus));
    }
  }
  // Cleared outside the branch, so that without an account the entries are dropped too and
  // moved-out ones are not left behind.
  outcome.avatars.clear();
  outcome.avatar_removals.clear();
  // Room information and avatars, only on a live stream.
  if (writable && actor.connection_usable()) {
    for (auto& room : outcome.room_avatars) {
      // Only the room and the account are sent; fetching is left to the handler. Without a usable
      // connection the list is dropped below.
      InboundRecipients::post(recipients.room_avatar,
                              messages::RefreshRoomAvatar{account, std::move(room)}, "room avatar");
    }
  }
  outcome.room_avatars.clear();
  // Contact photos from presences: a hash is looked up once per session, and only on a live
  // stream.
  for (auto& ref : outcome.contact_avatars) {
    // The address and the hash are joined by a line break into one key, as in bob@x, break, abc. A
    // key already present makes the insertion return false and the entry is skipped. Photo states
    // other than a hash do not touch the set and go on each time.
    if (ref.photo.kind == families_engine::VcardPhotoState::Kind::Hash &&
        !actor.muc.insert_avatar_key(ref.jid + "\n" + ref.photo.hash)) {
      continue;
    }
    if (!writable || !actor.connection_usable() || !actor.conn.sender) continue;
    rt::spawn_detached(executor, avatars::refresh_contact_avatar_from_presence(
                                     account, std::move(ref), actor.bus, actor.inbound_recipients));
  }
  outcome.contact_avatars.clear();
  // Live locations: a stop marks its message; every update is announced after the outcome's
  // own events.
  for (auto& ref : outcome.live_location_updates) {
    // Stays empty for a stop, so listeners learn from the missing position that the sharing has
    // ended.
    std::optional<families_events::Position> position;
    if (const auto* update =
            std::get_if<families_engine::LiveLocationUpdateRef::Update>(&ref.kind)) {
      position = families_events::Position{update->latitude, update->longitude};
    } else if (writable) {
      // The fields are passed without being moved, since the event below still takes the chat and
      // session ids from the same entry.
      rt::spawn_detached(executor, persist::persist_live_location_stop(account, ref.chat_id,
                                                                       ref.session_id, ref.sender));
    }
    // Appended for stops as well as positions, and also without an account: only the marking of
    // the message depends on one.
    outcome.events.emplace_back(
        families_events::LiveLocationUpdated{.chat_id = std::move(ref.chat_id),
                                             .session_id = std::move(ref.session_id),
                                             .position = position});
  }
  outcome.live_location_updates.clear();
  // Channels.
  if (!outcome.followed_channels.empty() || !outcome.unfollowed_channels.empty()) {
    // New and dropped follows travel in one message, so one alone is enough to send it and the
    // handler gets both lists together.
    InboundRecipients::post(recipients.channel_follows,
                            messages::ApplyChannelFollows{std::move(outcome.followed_channels),
                                                          std::move(outcome.unfollowed_channels)},
                            "channel follows");
  }
  if (!outcome.discovered_channels.empty()) {
    InboundRecipients::post(
        recipients.discovered_channels,
        messages::RecordDiscoveredChannels{std::move(outcome.discovered_channels)},
        "discovered channels");
  }
  if (!outcome.channel_items.empty()) {
    InboundRecipients::post(recipients.channel_items,
                            messages::ApplyChannelItems{std::move(outcome.channel_items)},
                            "channel items");
  }
  // One message per channel, each moved out of the list. The channel families are posted without
  // asking for an account name.
  for (auto& address : outcome.channel_avatar_updates) {
    InboundRecipients::post(recipients.channel_avatar,
                            messages::RefreshChannelAvatar{std::move(address)}, "channel avatar");
  }
  if (writable && !outcome.contact_locations.empty()) {
    InboundRecipients::post(
        recipients.contact_locations,
        messages::ApplyContactLocations{account, std::move(outcome.contact_locations)},
        "contact locations");
  }
  outcome.contact_locations.clear();
  if (writable && !outcome.omemo_devicelists.empty()) {
    // The live flag records whether the connection was usable when the lists were posted, because
    // the handler may run later.
    InboundRecipients::post(
        recipients.omemo_devicelists,
        messages::PersistOmemoDevicelists{.account = account,
                                          .lists = std::move(outcome.omemo_devicelists),
                                          .live = actor.connection_usable()},
        "OMEMO device lists");
  }
  outcome.omemo_devicelists.clear();
  if (writable && !outcome.vcard_langs.empty()) {
    rt::spawn_detached(
        executor, persist::persist_vcard_lang_updates(account, std::move(outcome.vcard_langs)));
  }
  // Room occupants: grouped, followed and stored per room; identifiers by a task of their own.
  occupants::update_occupants(
      actor.muc, executor,
      occupants::OccupantWork{
          .account = account, .bus = actor.bus, .recipients = actor.inbound_recipients},
      std::move(outcome.occupants), outcome.events, direct, connected_rooms);
  outcome.occupants.clear();
  // The occupants themselves were handed over above regardless of the account; only their
  // identifiers need one to be stored under.
  if (writable && !outcome.occupant_identifiers.empty()) {
    rt::spawn_detached(
        executor, occupants::persist_occupant_identifiers(
                      account, std::move(outcome.occupant_identifiers), actor.inbound_recipients));
  }
  outcome.occupant_identifiers.clear();
  // A room now showing real JIDs is joined again so that it sends its occupants with them.
  for (const auto& change : outcome.muc_config_changes) {
    // The setting may be absent from a change, which is logged as None, while a known value
    // appears as Some(true) or Some(false).
    base::log::info(kFamiliesLogTarget, "MUC config change: room={} non_anonymous={}",
                    change.room_jid,
                    !change.non_anonymous ? std::string("None")
                                          : fmt::format("Some({})", *change.non_anonymous));
    // An absent value and false both end here; only a room that reports true goes on to be joined
    // again.
    if (change.non_anonymous != true) continue;
    // Joining again needs the nickname in use, so a room without a known one is only logged.
    auto nick = actor.muc.room_nick_cloned(change.room_jid);
    if (nick && actor.self_addr) {
      base::log::info(kFamiliesLogTarget,
                      "MUC {} now non-anonymous; rejoining to backfill occupant JIDs",
                      change.room_jid);
      InboundRecipients::post(recipients.join_muc,
                              messages::JoinMuc{.rooms = {{change.room_jid, *nick}}, .batch = true},
                              "room join");
    } else {
      base::log::warn(kFamiliesLogTarget,
                      "MUC {} now non-anonymous but no known nick/addr; cannot rejoin",
                      change.room_jid);
    }
  }
  // Cleared after the loop because the entries are only read there, and the rooms' addresses are
  // needed for the log lines up to the end.
  outcome.muc_config_changes.clear();
  // Attention requests, when the user wants them.
  if (!outcome.attentions.empty() && tessarin_core::settings::attention_enabled()) {
    for (auto& attention : outcome.attentions) {
      // These go into the batch published at the end and so come ahead of the outcome's own
      // events. With the setting off they are dropped without notice.
      direct.emplace_back(
          families_events::AttentionRequested{.chat_id = std::move(attention.chat_id),
                                              .sender_name = std::move(attention.sender_name),
                                              .body = std::move(attention.body)});
    }
  }
  outcome.attentions.clear();
  if (writable) {
    // Each update is posted by itself and in the order received: a block followed by an unblock of
    // the same contact would end differently if the two were swapped.
    for (auto& update : outcome.blocking_updates) {
      actor.contact_writes.post(
          executor, persist::apply_blocking_update(account, std::move(update), actor.bus));
    }
  }
  outcome.blocking_updates.clear();
  // Direct invitations are shown as notices, never stored.
  for (const auto& invite : outcome.direct_invites) {
    // The notice's text is built from the invitation here, and since nothing keeps the invitation,
    // the event is its only trace.
    direct.emplace_back(families_events::NotificationMessage{
        .message = tessarin_proto::ops::liveness::direct_invite_notification(invite)});
  }
  outcome.direct_invites.clear();
  // Stanza session negotiation: answers and completions reach the own negotiations, every
  // other stanza of a peer's negotiation is answered.
  for (auto& received : outcome.ssn_received) {
    // Logged before the stanza is handed on, as both branches below move it away.
    base::log::debug("tessarin_session::actor::ssn_flow", "SSN: {} from {}",
                     ssn_kind_name(received.stanza), received.sender.str());
    // Response and Completion belong to a negotiation this side may be waiting on and go to the
    // waiting flows. Every other kind, such as a Request or a Terminate, comes from the peer's
    // side and goes to the handler that answers it.
    if (!std::holds_alternative<xmpp::xep::ssn::SsnStanza::Response>(received.stanza.value) &&
        !std::holds_alternative<xmpp::xep::ssn::SsnStanza::Completion>(received.stanza.value)) {
      InboundRecipients::post(recipients.ssn_offer, messages::AnswerSsn{std::move(received)},
                              "negotiation offer");
    } else {
      InboundRecipients::post(recipients.ssn_reply, messages::ReceiveSsnReply{std::move(received)},
                              "negotiation answer");
    }
  }
  outcome.ssn_received.clear();
  // One call for everything gathered above, including what the occupant update added, so these
  // events keep their order among themselves. An empty batch is not published.
  if (!direct.empty()) publish_in_outcome_order(actor, std::move(direct));
}

// Goes over the events in three rounds: failed joins, then successful joins, then presences. The
// events are only read, so the caller can still publish them afterwards.
void apply_join_and_capability_events(XmppActor& actor,
                                      const std::vector<families_events::AppEvent>& all,
                                      const std::unordered_set<std::string>& connected_rooms) {
  for (const families_events::AppEvent& event : all) {
    const auto* failed = event.get_if<families_events::MucJoinFailed>();
    // A room with a pending join flow is skipped here and in the next round, so that its result is
    // not handled twice.
    if (!failed || actor.muc.is_flow_pending(failed->chat_id)) continue;
    // The sync is finished only if this failure settled a room that was being waited for and no
    // other is left. With rooms a and b awaited, the failure of a changes nothing more, and the
    // failure of b finishes it.
    if (actor.muc.resolve_autojoin_room(failed->chat_id) && !actor.muc.awaits_autojoin_rooms()) {
      finish_muc_autojoin_sync(actor);
    }
  }
  std::vector<std::string> joined;
  for (const families_events::AppEvent& event : all) {
    const auto* join = event.get_if<families_events::MucJoined>();
    // Rooms already in the connected set are left out, so a repeated join event does not mark them
    // again.
    if (join && !actor.muc.is_flow_pending(join->chat_id) &&
        !connected_rooms.contains(join->chat_id)) {
      joined.push_back(join->chat_id);
    }
  }
  // Marked only after all join events have been judged, so marking one room cannot influence the
  // test for the next.
  for (const std::string& room : joined) mark_muc_runtime_connected(actor, room, true);
  for (const families_events::AppEvent& event : all) {
    const auto* presence = event.get_if<families_events::PresenceUpdated>();
    // Client capabilities are kept per address and resource, so a presence without a resource has
    // no key to file them under.
    if (!presence || presence->update.resource.empty()) continue;
    const tessarin_core::models::PresenceUpdate& update = presence->update;
    std::pair<std::string, std::string> key{update.jid, update.resource};
    if (update.status == "unavailable") {
      // Forgetting the pair when the resource goes offline lets its next presence with
      // capabilities queue a new lookup.
      actor.caps.seen.erase(key);
    } else if (update.caps_ver && actor.caps.seen.insert(std::move(key)).second) {
      // Queued only when the insertion was new: a second presence of bob@x with the resource phone
      // adds no job until that resource has been offline. The version is tested before the
      // insertion, so a presence without one does not use up the key.
      actor.caps.pending.push_back(
          ClientNameJob{.jid = update.jid, .resource = update.resource, .ver = *update.caps_ver});
    }
  }
}

}  // namespace inbound
}  // namespace tessarin_session::actor
