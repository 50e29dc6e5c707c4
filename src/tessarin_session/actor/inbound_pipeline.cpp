/*
 * Turns live XMPP stanzas into database writes, replies and bus events. take_live diverts
 * encrypted messages to the decrypt worker and discards echoes of own sends; other stanzas are
 * resolved against the database, routed by the engine into an InboundOutcome and handed to
 * execute_inbound. That works in two phases: prepare_outcome awaits the database work, then
 * execute_inbound_with_connection_state runs without suspending, spawns the remaining writes and
 * publishes. Events leave through numbered places in EventPublication, so an outcome that needs
 * slow enrichment still goes out ahead of later ones.
 */
#include "tessarin_session/actor/inbound_pipeline.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/mam_sync.hpp"
#include "tessarin_data/db/message_attachment.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_proto/engine/inbound/dispatch.hpp"
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/link_preview.hpp"
#include "tessarin_proto/ops/mam_resolved.hpp"
#include "tessarin_proto/wire/message.hpp"
#include "tessarin_session/actor/bookmarks.hpp"
#include "tessarin_session/actor/handlers/online_flags.hpp"
#include "tessarin_session/actor/inbound_families.hpp"
#include "tessarin_session/actor/occupants.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/persist.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor {
namespace {

constexpr std::string_view kPipelineLogTarget = "tessarin_session::actor";
constexpr std::string_view kPipelineHandlersTarget = "tessarin_session::actor::handlers";

namespace engine = tessarin_proto::engine::inbound;
namespace events = tessarin_proto::events;
namespace chat_db = tessarin_data::db::chat;
using events::AppEvent;

constexpr std::string_view kOmemoNs = "eu.siacs.conversations.axolotl";
constexpr std::string_view kOmemo2Ns = "urn:xmpp:omemo:2";
constexpr std::string_view kCarbonsNs = "urn:xmpp:carbons:2";
constexpr std::string_view kForwardNs = "urn:xmpp:forward:0";
constexpr std::string_view kClientNs = "jabber:client";

bool carries_encrypted(const xmpp::Element& message) {
  return message.has_child("encrypted", kOmemoNs) || message.has_child("encrypted", kOmemo2Ns);
}

// An OMEMO payload directly or inside a carbon copy.
bool pipeline_message_has_encrypted(const xmpp::Element& message) {
  if (carries_encrypted(message)) return true;
  // Looks exactly one wrapper deep, wrapper to forwarded to message, and goes on to the next
  // wrapper when a layer is absent.
  for (std::string_view wrapper : {"received", "sent"}) {
    const xmpp::Element* carbon = message.child(wrapper, kCarbonsNs);
    if (!carbon) continue;
    const xmpp::Element* forwarded = carbon->child("forwarded", kForwardNs);
    if (!forwarded) continue;
    const xmpp::Element* inner = forwarded->child("message", kClientNs);
    if (inner && carries_encrypted(*inner)) return true;
  }
  return false;
}

// Reads the origin id from the outer stanza, so it works before decryption; a missing element or
// attribute gives an empty string.
std::string pipeline_cleartext_origin_id(const xmpp::Element& message) {
  const xmpp::Element* origin = message.child("origin-id", "urn:xmpp:sid:0");
  if (!origin) return std::string();
  return std::string(origin->attr("id").value_or(""));
}

// The own bare JID of the resolved stanzas and the own nick in each stanza's room.
struct ResolvedStanza {
  engine::InboundStanza stanza;
  // Empty string and real nick travel the same way here; the routing step receives it next to the
  // stanza it was loaded for.
  std::string own_nick;
};

// Pairs a stanza with the own nick and its database resolution. A resolve error becomes nullopt,
// so the callers skip that stanza without learning the cause.
rt::Task<std::optional<ResolvedStanza>> resolve_one(tessarin_data::db::Pool pool,
                                                    std::string account, xmpp::Element stanza) {
  // Has to come before the resolve step, which moves the stanza away.
  auto loading_nick = handlers::load_own_nick(account, stanza, pool);
  std::string own_nick = co_await std::move(loading_nick);
  auto resolved =
      co_await pool.run([&](SQLite::Database& db) -> base::Result<engine::InboundStanza> {
        return engine::InboundStanza::resolve(std::move(stanza), account, db);
      });
  if (!resolved) co_return std::nullopt;
  co_return ResolvedStanza{std::move(*resolved), std::move(own_nick)};
}

// The join state of the rooms the events name: a joined room has its group row, a catch-up
// of its archive when it was not connected before, and its flags; a failed or lost one is no
// longer connected nor pending.
rt::Task<base::Result<void>> apply_room_join_state(
    tessarin_data::db::Pool pool, std::string account, const std::vector<AppEvent>& all,
    const std::unordered_set<std::string>& connected) {
  // Events are applied in their order, so when one outcome names a room twice the last event
  // decides its flags. The first database error ends the loop and leaves the later rooms
  // untouched.
  for (const AppEvent& event : all) {
    // Room and its new connected flag; stays empty for events that say nothing about a join.
    std::optional<std::pair<std::string, bool>> change;
    if (const auto* joined = event.get_if<events::MucJoined>()) {
      change.emplace(joined->chat_id, true);
    } else if (const auto* failed = event.get_if<events::MucJoinFailed>()) {
      change.emplace(failed->chat_id, false);
    } else if (const auto* changed = event.get_if<events::MucConnectionChanged>()) {
      change.emplace(changed->chat_id, changed->connected);
    }
    if (!change) continue;
    const auto& [room, now_connected] = *change;
    if (now_connected) {
      auto creating = chat_db::create_room_chat(pool, account, room);
      if (auto created = co_await std::move(creating); !created) co_return created;
      // The set dates from before this outcome and is not updated in the loop. A repeated join of
      // a room already connected therefore queues no new archive catch-up.
      if (!connected.contains(room)) {
        auto enqueuing = tessarin_data::db::mam_sync::enqueue(pool, account, {room},
                                                              tessarin_core::time::now_unix());
        if (auto enqueued = co_await std::move(enqueuing); !enqueued) co_return enqueued;
      }
    }
    // The final false clears the pending mark in both directions, since a join that succeeded and
    // one that failed are equally settled.
    auto setting = chat_db::set_muc_connection_state(pool, account, room, now_connected, false);
    if (auto set = co_await std::move(setting); !set) co_return std::move(set.error());
  }
  co_return base::ok();
}

// What the database phase hands to the executor.
struct PreparedOutcome {
  engine::InboundOutcome outcome;
  // The rooms as loaded before this outcome's own join changes were written, so later steps can
  // still tell a new join from a repeated one.
  std::unordered_set<std::string> connected_rooms;
  // Rooms whose chat states are refused under their rate policy.
  std::vector<std::string> rooms_to_mute;
  // Work on the actor that follows from the bookmark sync; it is carried back because the database
  // phase only sees the actor's room state.
  bookmarks::BookmarkSyncEffects bookmark_effects;
};

// Sends a room refused under its rate policy back to the send queue (failed at the sixth
// refusal), for an own message still pending only; the notice is announced in every case.
rt::Task<void> requeue_refused_messages(
    tessarin_data::db::Pool pool, const std::string& account,
    const std::vector<tessarin_core::models::MucWaitPolicyViolation>& violations,
    std::vector<AppEvent>& out, std::vector<std::string>& rooms_to_mute) {
  using Kind = tessarin_core::models::MucWaitPolicyViolation::Kind;
  // The loop reads the violations and appends to the event list, which are separate vectors, so
  // growing the events does not disturb the iteration.
  for (const auto& violation : violations) {
    const std::string room = violation.room.str();
    // A refused chat state has no message row to requeue; the room is only noted for muting.
    if (violation.kind == Kind::ChatState) {
      rooms_to_mute.push_back(room);
    } else {
      auto requeueing =
          pool.run([&](SQLite::Database& db)
                       -> base::Result<std::vector<std::pair<std::string, std::string>>> {
            // The right-hand sides see the old row: with send_attempts at 4 the test is 5 >= 6, so
            // the row becomes Queued with 5 attempts; at 5 it is 6 >= 6 and becomes Failed. Each
            // id is compared only when it is not empty, otherwise a refusal without ids would
            // match rows whose id is empty. Because only Pending rows match, a second refusal of
            // the same send changes nothing.
            SQLite::Statement update(
                db,
                "UPDATE messages SET send_status = CASE WHEN send_attempts + 1 >= 6 THEN 'Failed'"
                " ELSE 'Queued' END, send_attempts = send_attempts + 1,"
                " last_send_attempt_at = ?4, sm_stream_id = NULL, sm_seq = NULL"
                " WHERE account = ?1 AND is_outgoing = 1 AND send_status = 'Pending'"
                " AND ((?2 <> '' AND (uid = ?2 OR stanza_id = ?2))"
                " OR (?3 <> '' AND (uid = ?3 OR origin_id = ?3)))"
                " RETURNING uid, send_status");
            update.bind(1, account);
            update.bind(2, violation.message_id);
            update.bind(3, violation.origin_id);
            update.bind(4, static_cast<std::int64_t>(tessarin_core::time::now_unix()));
            std::vector<std::pair<std::string, std::string>> rows;
            while (update.executeStep()) {
              rows.emplace_back(update.getColumn(0).getString(), update.getColumn(1).getString());
            }
            return rows;
          });
      auto requeued = co_await std::move(requeueing);
      // A database error is logged and does not end the loop, so the notice below and the
      // remaining violations are still handled.
      if (!requeued) {
        base::log::warn(kPipelineLogTarget, "handling MUC wait policy violation failed: {}",
                        requeued.error().to_string());
      } else {
        // One update is announced for each row the statement returned, with the status the
        // database chose; a name that cannot be mapped is reported as Queued.
        for (auto& [uid, status] : *requeued) {
          out.emplace_back(events::MessageSendStatusUpdated{
              .chat_id = room,
              .message_id = std::move(uid),
              .status =
                  tessarin_core::enums::from_variant_name<tessarin_core::enums::SendStatus>(status)
                      .value_or(tessarin_core::enums::SendStatus::Queued),
          });
        }
      }
    }
    out.emplace_back(events::MucWaitPolicyNotice{.room_jid = room, .message = violation.text});
  }
}

// `muc` is the actor's, read between the awaits on the actor's thread.
rt::Task<base::Result<PreparedOutcome>> prepare_outcome(
    const MucRuntime& muc, std::string account, engine::InboundOutcome outcome,
    rt::Addr<events::EventBus> bus, std::optional<tessarin_proto::transport::XmppSender> sender) {
  // Edits the outcome in place through a fixed series of awaited steps. An error returned from
  // here makes execute_inbound drop the whole outcome, though steps already finished keep their
  // writes.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  std::unordered_set<std::string> pending;
  auto loading =
      pool->run([&](SQLite::Database& db) -> base::Result<std::unordered_set<std::string>> {
        // The pending set leaves through the captured reference and the connected set as the
        // result, so a single run on the database yields both.
        pending = chat_db::load_join_pending_muc_ids(db, account);
        return chat_db::load_connected_muc_ids(db, account);
      });
  auto connected = co_await std::move(loading);
  if (!connected) co_return std::move(connected.error());
  // Runs ahead of the other steps so that events added here also pass through the join-state
  // update below.
  occupants::add_nick_fallback_terminal_events(muc, outcome, *connected, pending);
  PreparedOutcome prepared{.connected_rooms = std::move(*connected)};
  // Must precede the attachment step, which stores messages taken from these events; otherwise a
  // rejected preview would be written with them.
  inbound::sanitize_incoming_link_metadata(outcome.events);
  // With no account there is no key to write under, so the database steps are skipped and the
  // outcome goes on with its events alone.
  if (!account.empty()) {
    auto attaching = inbound::apply_message_attachments(*pool, account, bus, outcome);
    co_await std::move(attaching);
    auto translating = inbound::apply_translation_attachments(
        *pool, account, std::move(outcome.translation_attachments), bus,
        tessarin_core::time::now_unix());
    co_await std::move(translating);
    // Unlike the attachment steps before it, which log and carry on, a failure here ends the
    // preparation.
    auto applying = apply_room_join_state(*pool, account, outcome.events, prepared.connected_rooms);
    if (auto applied = co_await std::move(applying); !applied) co_return std::move(applied.error());
    // Appends status updates and notices to the outcome's events, so they are published in order
    // with the rest.
    auto requeueing = requeue_refused_messages(*pool, account, outcome.muc_wait_policy_violations,
                                               outcome.events, prepared.rooms_to_mute);
    co_await std::move(requeueing);
    if (!outcome.bookmarks.empty() || !outcome.bookmark_retractions.empty()) {
      auto syncing =
          bookmarks::sync_bookmark_db(*pool, account, std::move(outcome.bookmarks),
                                      std::move(outcome.bookmark_retractions), std::move(sender));
      auto synced = co_await std::move(syncing);
      if (!synced) co_return std::move(synced.error());
      prepared.bookmark_effects = std::move(*synced);
    }
  }
  // The outcome is moved only now because the steps above read and change it.
  prepared.outcome = std::move(outcome);
  co_return std::move(prepared);
}

// The owed replies, one after the other; a failed one does not keep the others back.
rt::Task<void> send_replies(std::vector<xmpp::Element> replies,
                            tessarin_proto::transport::XmppSender sender) {
  // Works on its own copies of the stanzas and the sender, because the task is spawned detached
  // and may outlive the caller's outcome.
  for (auto& reply : replies) {
    if (auto sent = sender.send_stanza(std::move(reply)); !sent) {
      base::log::warn(kPipelineLogTarget, "inbound reply send failed: {}",
                      sent.error().to_string());
    }
  }
  // The body awaits nothing, so this statement is what makes the function a coroutine.
  co_return;
}

// Gives the message inside a received or notification event, null for other kinds. Content updates
// are left out, and callers that want them test for them separately. The pointer refers into the
// event and is good only while the event stays in place.
const tessarin_core::models::XmppMessage* carried_message(const AppEvent& event) {
  if (const auto* received = event.get_if<events::MessageReceived>()) return &received->message;
  if (const auto* notified = event.get_if<events::NotificationMessage>()) {
    return &notified->message;
  }
  return nullptr;
}

tessarin_core::models::XmppMessage* carried_message(AppEvent& event) {
  // Casting const away is valid because the event was passed in as mutable.
  return const_cast<tessarin_core::models::XmppMessage*>(
      carried_message(static_cast<const AppEvent&>(event)));
}

// Mirrors the three lookups of enrich_events: photo, reply to me in a room, and real name of an
// occupant. A lookup added there needs its condition here too, or messages lacking only that value
// will be published without it.
bool needs_enrichment(const tessarin_core::models::XmppMessage& message) {
  return message.sender_photo.empty() ||
         (message.kind == "groupchat" && !message.is_reply_to_me && !message.reply_to_id.empty()) ||
         (!message.occupant_id.empty() && message.real_sender_name.empty());
}

// The contact name of the real JID behind a room's occupant id: the first name of its roster
// row that is not empty; none when the room never disclosed the JID or the contact is unnamed.
rt::Task<base::Result<std::optional<std::string>>> occupant_real_name(tessarin_data::db::Pool pool,
                                                                      std::string account,
                                                                      std::string room,
                                                                      std::string occupant) {
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
    // NULLIF turns an empty name into NULL so that COALESCE moves on: local_nick '' with name
    // 'Ann' gives 'Ann'. The join yields no row when the JID is not in the roster.
    SQLite::Statement query(db,
                            "SELECT COALESCE(NULLIF(r.local_nick, ''), NULLIF(r.name, ''),"
                            " NULLIF(r.remote_nick, '')) FROM muc_occupant_identifiers o"
                            " JOIN roster r ON r.account = o.account AND r.jid = o.real_jid"
                            " WHERE o.account = ?1 AND o.room_jid = ?2 AND o.occupant_id = ?3"
                            " AND o.real_jid IS NOT NULL AND o.real_jid <> '' LIMIT 1");
    query.bind(1, account);
    query.bind(2, room);
    query.bind(3, occupant);
    // Two cases end as none: no matching row, and a row whose three names are all empty.
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
    return query.getColumn(0).getString();
  });
  co_return co_await std::move(reading);
}

// Whether the outcome holds a family that writes under the account.
bool writes_under_account(const engine::InboundOutcome& outcome) {
  const auto is_message = [](const AppEvent& event) {
    return event.get_if<events::MessageReceived>() || event.get_if<events::NotificationMessage>() ||
           event.get_if<events::MessageContentUpdated>();
  };
  return !outcome.receipts.empty() || !outcome.read_markers.empty() ||
         !outcome.displayed_boundaries.empty() || !outcome.reactions.empty() ||
         !outcome.retractions.empty() || std::ranges::any_of(outcome.events, is_message) ||
         inbound::directory_writes_under_account(outcome);
}

}  // namespace

// Each violation doubles the mute, up to an hour: the first gives 300 seconds, then 600, 1200 and
// 2400, and the fifth would be 4800 but is cut to 3600. The entry is created on the first
// violation.
void ChatStateTracker::note_violation(const std::string& chat_id, std::uint64_t now) {
  ChatStateEntry& entry = entries[chat_id];
  // Stops at the maximum instead of wrapping to zero, so the count stays at least 1 and the
  // subtraction below cannot underflow.
  if (entry.violations < std::numeric_limits<std::uint32_t>::max()) ++entry.violations;
  // Bounds the shift; at 8 the product is 76800, already far over the cap, so a larger shift would
  // change nothing.
  const std::uint32_t doublings = std::min<std::uint32_t>(entry.violations - 1, 8);
  entry.muted_until = now + std::min<std::uint64_t>(300ull << doublings, 3600);
}

// Returns the stanza when it should go on to routing and nullopt when it was consumed here.
// Anything that is not a message passes through unchanged; an encrypted message never does.
std::optional<xmpp::Element> InboundPipeline::take_live(XmppActor& actor, xmpp::Element stanza) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message) return stanza;
  if (pipeline_message_has_encrypted(stanza)) {
    // Erasing the id is both the test and the bookkeeping: one registered id discards one copy,
    // and a second stanza with the same id goes on to the decrypt queue.
    const std::string origin = pipeline_cleartext_origin_id(stanza);
    // The echo of an own send was encrypted for the other devices, not for this one.
    if (!origin.empty() && actor.send_queues.own_echo_ids.erase(origin) > 0) return std::nullopt;
    std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
    // Decryption needs both the transport and the decryptor. Without either the message is dropped
    // with a warning rather than routed as ciphertext.
    if (!transport || !actor.omemo.decryptor) {
      base::log::warn(kPipelineLogTarget, "OMEMO: received encrypted message but not connected");
      return std::nullopt;
    }
    if (!actor.omemo.decrypt_tx) {
      base::log::warn(kPipelineLogTarget,
                      "OMEMO: decrypt worker not ready; dropping encrypted message");
      return std::nullopt;
    }
    // A closed queue loses the job: the worker is gone with the actor.
    (void)actor.omemo.decrypt_tx->send(omemo::OmemoDecryptJob{
        .message = std::move(stanza),
        .own_bare = actor.current_own_bare(),
        .transport = std::move(*transport),
        .decryptor = actor.omemo.decryptor,
        .events = actor.bus,
        .self_addr = actor.self_addr,
        .occupant_real_jid = actor.inbound_recipients.occupant_real_jid,
    });
    // The job now owns the stanza, so the caller has nothing left to route even if the queue
    // refused it.
    return std::nullopt;
  }
  // Only logs; the stanza continues unchanged.
  if (xmpp::message_type(stanza) == xmpp::MessageType::Groupchat) {
    base::log::debug(
        kPipelineHandlersTarget, "diag live stanza room={} from={} to={} own_bare={}",
        engine::message::effective_room_jid_for_message(stanza).value_or(std::string()),
        stanza.attr("from").value_or(""), stanza.attr("to").value_or(""), actor.current_own_bare());
  }
  return stanza;
}

// Routes a stanza as live and direct. It does not call take_live, so an encrypted message handed
// in here would be routed as it stands.
rt::Task<void> InboundPipeline::resolve_and_route(XmppActor& actor, xmpp::Element stanza,
                                                  std::string account) {
  auto routing = route_with_provenance(
      actor, std::move(stanza), engine::message::MessageProvenance::LiveDirect, std::move(account));
  co_await std::move(routing);
}

// Takes the same path as a live stanza but lets the caller state the provenance, so a decrypted
// carbon copy need not count as directly received.
rt::Task<void> InboundPipeline::route_decrypted(XmppActor& actor, xmpp::Element message,
                                                engine::message::MessageProvenance carbon,
                                                std::string account) {
  auto routing = route_with_provenance(actor, std::move(message), carbon, std::move(account));
  co_await std::move(routing);
}

// Resolves, routes and executes one stanza. When the database cannot be opened or the stanza does
// not resolve, it ends quietly and nothing is executed. The actor is held by reference across the
// awaits and must outlive the task.
rt::Task<void> InboundPipeline::route_with_provenance(XmppActor& actor, xmpp::Element stanza,
                                                      engine::message::MessageProvenance carbon,
                                                      std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto resolving = resolve_one(*pool, account, std::move(stanza));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return;
  engine::InboundOutcome outcome = engine::route_stanza_with_context(
      std::move(resolved->stanza), account, resolved->own_nick, carbon);
  auto executing = inbound::execute_inbound(actor, std::move(outcome));
  co_await std::move(executing);
}

// Handles a batch as one outcome, so the database phase and the publication run once for all
// presences instead of once for each.
rt::Task<void> InboundPipeline::route_presences(XmppActor& actor,
                                                std::vector<xmpp::Element> presences,
                                                std::string account) {
  engine::InboundOutcome merged;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (pool) {
    std::vector<ResolvedStanza> resolved;
    // The whole batch is resolved before any of it is routed, and its effects are applied only
    // after the merge; no presence sees database changes made by another one of the batch through
    // this path.
    for (auto& presence : presences) {
      std::optional<xmpp::Element> live = take_live(actor, std::move(presence));
      if (!live) continue;
      auto resolving = resolve_one(*pool, account, std::move(*live));
      // A stanza that fails to resolve is left out and the rest of the batch goes on.
      if (auto one = co_await std::move(resolving)) resolved.push_back(std::move(*one));
    }
    for (auto& one : resolved) {
      merged.append(
          engine::route_stanza_with_context(std::move(one.stanza), account, one.own_nick,
                                            engine::message::MessageProvenance::LiveDirect));
    }
  }
  // Runs even when the database could not be opened or nothing resolved; the merged outcome is
  // then empty.
  auto executing = inbound::execute_inbound(actor, std::move(merged));
  co_await std::move(executing);
}

namespace inbound {

// Checks the link preview of one event. An invalid preview is removed while the message is kept,
// and the second value then names the chat and message id so the caller can drop matching metadata
// events.
std::pair<AppEvent, std::optional<std::pair<std::string, std::string>>> sanitize_incoming_event(
    AppEvent event) {
  tessarin_core::models::XmppMessage* message = carried_message(event);
  // Corrections can carry a preview as well, and carried_message does not cover them.
  if (auto* updated = event.get_if<events::MessageContentUpdated>()) message = &updated->message;
  if (!message || !message->link_metadata) return {std::move(event), std::nullopt};
  auto valid = tessarin_proto::link_preview::validate_received_link_metadata(*message);
  if (valid) return {std::move(event), std::nullopt};
  base::log::warn(kPipelineLogTarget,
                  "incoming link preview rejected chat={} message={} about={} reason={}",
                  message->chat_id.str(), message->id, message->link_metadata->about,
                  tessarin_proto::link_preview::to_string(valid.error()));
  // Cleared only after the warning, which still reads the preview's fields.
  message->link_metadata.reset();
  // The ids are copied out first because the message lives inside the event, which is moved on the
  // next line.
  std::pair<std::string, std::string> rejected{message->chat_id.str(), message->id};
  return {std::move(event), std::move(rejected)};
}

// Works in two passes, since a separate metadata event may stand before or after the message whose
// preview was refused.
void sanitize_incoming_link_metadata(std::vector<AppEvent>& all) {
  std::vector<std::pair<std::string, std::string>> rejected;
  for (AppEvent& event : all) {
    // Each event is moved out, checked and put back into the same slot, so the order is unchanged.
    auto [kept, refused] = sanitize_incoming_event(std::move(event));
    event = std::move(kept);
    if (refused) rejected.push_back(std::move(*refused));
  }
  if (rejected.empty()) return;
  // Drops standalone previews whose chat and message id both match a rejected one; without this
  // the refused preview would still reach the bus.
  std::erase_if(all, [&](const AppEvent& event) {
    const auto* metadata = event.get_if<events::LinkMetadataReceived>();
    return metadata &&
           std::ranges::find(rejected, std::pair(metadata->chat_id, metadata->message_id)) !=
               rejected.end();
  });
}

rt::Task<void> apply_message_attachments(tessarin_data::db::Pool pool, std::string account,
                                         rt::Addr<events::EventBus> bus,
                                         engine::InboundOutcome& outcome) {
  // Lets a message that refers to another be absorbed by its target. If the store reports it
  // consumed, the message disappears from the outcome; in every other case it stays and is handled
  // as an ordinary message.
  for (const engine::MessageAttachmentRef& ref : outcome.message_attachments) {
    // Only received messages count; a reference whose message is not among them is skipped.
    const auto found = std::ranges::find_if(outcome.events, [&](const AppEvent& event) {
      const auto* received = event.get_if<events::MessageReceived>();
      return received && received->message.id == ref.message_id;
    });
    if (found == outcome.events.end()) continue;
    // The found iterator stays valid over the await because the outcome belongs to the waiting
    // caller and is changed only after the result is in.
    auto storing = tessarin_data::db::message::store_or_apply_message_attachment(
        pool, account, found->get_if<events::MessageReceived>()->message, ref.target_id);
    auto stored = co_await std::move(storing);
    if (!stored) {
      base::log::warn(kPipelineLogTarget, "attach-to caption merge failed chat={} target={}: {}",
                      ref.chat_id, ref.target_id, stored.error().to_string());
      continue;
    }
    if (!stored->consumed) {
      base::log::debug(kPipelineLogTarget,
                       "attach-to target {} in {} is not a location; keeping the message",
                       ref.target_id, ref.chat_id);
      continue;
    }
    // Removes the message together with its preview event, so the consumed message is neither
    // stored later as a live message nor announced on its own.
    std::erase_if(outcome.events, [&](const AppEvent& event) {
      if (const auto* received = event.get_if<events::MessageReceived>()) {
        return received->message.id == ref.message_id;
      }
      const auto* metadata = event.get_if<events::LinkMetadataReceived>();
      return metadata && metadata->message_id == ref.message_id;
    });
    // Handed to the bus directly rather than through EventPublication, so these do not wait for
    // the place of this outcome.
    tessarin_proto::ops::mam::publish_resolved_attachments(bus, std::move(stored->resolved));
  }
}

rt::Task<void> apply_translation_attachments(tessarin_data::db::Pool pool, std::string account,
                                             std::vector<engine::TranslationAttachmentRef> refs,
                                             rt::Addr<events::EventBus> bus, std::int64_t now) {
  // Each translation ends in one of three ways: merged into its message and announced, not merged
  // yet, or failed with a warning. A failure does not stop the others.
  for (auto& ref : refs) {
    auto merging = tessarin_data::db::message::merge_or_hold_translation(
        pool, account, ref.chat_id, ref.target_id, ref.sender, ref.translation, ref.encrypted, now);
    auto merged = co_await std::move(merging);
    if (!merged) {
      base::log::warn(kPipelineLogTarget, "joining the translation of {} failed: {}", ref.target_id,
                      merged.error().to_string());
      continue;
    }
    // The inner optional holds the updated message when the target was found; empty means there is
    // nothing to announce yet.
    if (*merged) {
      bus.do_send(events::PublishEvent::from(events::MessageContentUpdated{std::move(**merged)}));
    } else if (ref.encrypted) {
      base::log::debug(kPipelineLogTarget,
                       "translation for {} in {} held until the message arrives", ref.target_id,
                       ref.chat_id);
    }
  }
}

// Fills in the avatar URL as a best effort. A photo already set, a missing sender, an account that
// does not parse or an unknown identity leaves the message as it is.
rt::Task<void> load_message_sender_photo(tessarin_data::db::Pool pool, std::string account,
                                         tessarin_core::models::XmppMessage& message) {
  if (!message.sender_photo.empty() || !message.sender_id) co_return;
  auto own = xmpp::BareJid::parse(account);
  if (!own) co_return;
  std::optional<std::string> room_nick;
  if (message.kind == "groupchat") {
    auto reading = chat_db::room_nick_for_chat(pool, account, message.chat_id.str());
    // Three conditions in turn: the query succeeded, the room has a nick, and the nick is not
    // empty. Otherwise the identity is worked out without a nick.
    if (auto nick = co_await std::move(reading); nick && *nick && !(*nick)->empty()) {
      room_nick = std::move(**nick);
    }
  }
  auto identity = tessarin_proto::wire::message::sender_avatar_identity(
      message, *own, room_nick ? std::optional<std::string_view>(*room_nick) : std::nullopt);
  if (!identity) co_return;
  // The identity is either a bare JID or, for a room occupant, a full one; both are reduced to
  // text as the lookup key.
  const std::string entity =
      std::visit([](const auto& jid) { return std::string(jid.str()); }, *identity);
  // A room occupant's image is centred only when the user asked for that.
  const bool occupant = std::holds_alternative<xmpp::FullJid>(*identity);
  auto looking =
      tessarin_data::db::avatar::avatar_file_url_with_policy(pool, account, entity, occupant);
  auto url = co_await std::move(looking);
  // A failed lookup leaves the photo empty instead of failing the message.
  message.sender_photo = url ? std::move(*url) : std::string();
}

// Takes its arguments by value because it runs in a detached task, where the actor's state and the
// original outcome may no longer exist.
rt::Task<std::vector<AppEvent>> enrich_events(
    std::string account, std::unordered_map<std::string, std::string> room_nicks,
    std::vector<AppEvent> all) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // Returning the events unchanged matters: the caller holds a reserved place that must be filled,
  // and the messages should appear even without enrichment.
  if (!pool) co_return all;
  for (AppEvent& event : all) {
    tessarin_core::models::XmppMessage* message = carried_message(event);
    if (!message) continue;
    auto photo = load_message_sender_photo(*pool, account, *message);
    co_await std::move(photo);
    if (!message->occupant_id.empty() && message->real_sender_name.empty()) {
      auto naming =
          occupant_real_name(*pool, account, message->chat_id.str(), message->occupant_id);
      // On an error or an unnamed contact the real name stays empty.
      if (auto name = co_await std::move(naming); name && *name) {
        message->real_sender_name = std::move(**name);
      }
    }
    // The flag is only ever raised here; a message already marked as a reply to me is not asked
    // about again.
    const bool check = !message->is_reply_to_me && !message->reply_to_id.empty();
    if (check && message->kind == "groupchat") {
      // When the room's nick is unknown the query gets an empty one and still runs.
      const auto nick = room_nicks.find(message->chat_id.str());
      auto asking = tessarin_data::db::message::message_is_from_me(
          *pool, account, nick == room_nicks.end() ? std::string() : nick->second,
          message->reply_to_id);
      if (auto mine = co_await std::move(asking); mine && *mine) message->is_reply_to_me = true;
    }
  }
  co_return all;
}

}  // namespace inbound

// Takes the next number and enters it with no events, which marks it as reserved but not ready.
// Each reserved place must later be filled, if only with an empty list, since an unfilled one
// holds back all places after it.
std::uint64_t EventPublication::reserve() {
  places_.emplace(next_, std::nullopt);
  return next_++;
}

// Stores the events and publishes as far as the sequence is complete. With first_ at 0 and places
// 0 and 1 reserved, fill(1) sends nothing; fill(0) then sends the events of 0, those of 1, and
// leaves first_ at 2. There is no lock, so calls must not run at the same time.
void EventPublication::fill(std::uint64_t place, std::vector<AppEvent> filled,
                            const rt::Addr<events::EventBus>& bus) {
  places_.insert_or_assign(place, std::move(filled));
  // Stops at the first gap: the lowest entry must be the expected number and must already hold its
  // events.
  while (!places_.empty() && places_.begin()->first == first_ && places_.begin()->second) {
    for (AppEvent& event : *places_.begin()->second) {
      bus.do_send(events::PublishEvent::from(std::move(event)));
    }
    places_.erase(places_.begin());
    ++first_;
  }
}

namespace {

// Shares ownership of the publication, so it stays alive until this task has filled its place,
// even if the actor has let go of it.
rt::Task<void> dispatch_with_reply_enrichment(
    std::shared_ptr<EventPublication> publication, std::uint64_t place,
    rt::Addr<events::EventBus> bus, std::string account,
    std::unordered_map<std::string, std::string> room_nicks, std::vector<AppEvent> all) {
  auto enriching =
      inbound::enrich_events(std::move(account), std::move(room_nicks), std::move(all));
  std::vector<AppEvent> enriched = co_await std::move(enriching);
  publication->fill(place, std::move(enriched), bus);
}

}  // namespace

namespace inbound {

// Runs the database phase, then applies the results to the actor. The actor's state is changed
// only after the await, and the last step does not suspend.
rt::Task<void> execute_inbound(XmppActor& actor, engine::InboundOutcome outcome) {
  const std::string account = actor.current_own_bare();
  auto preparing =
      prepare_outcome(actor.muc, account, std::move(outcome), actor.bus, actor.conn.sender);
  auto prepared = co_await std::move(preparing);
  // Without the room state the outcome cannot be judged, so it is dropped whole: no replies,
  // writes or events follow.
  if (!prepared) {
    base::log::warn(kPipelineLogTarget, "dropping inbound stanza: MUC DB state unavailable: {}",
                    prepared.error().to_string());
    co_return;
  }
  // Read once, so rooms refused in the same outcome count their mutes from the same moment.
  const auto now = static_cast<std::uint64_t>(tessarin_core::time::now_unix());
  for (const std::string& room : prepared->rooms_to_mute) {
    base::log::info(kPipelineLogTarget, "chat states muted for {}: room is over its rate policy",
                    room);
    actor.chat_states.note_violation(room, now);
  }
  if (!prepared->bookmark_effects.empty()) {
    bookmarks::dispatch_bookmark_effects(actor, std::move(prepared->bookmark_effects));
  }
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  execute_inbound_with_connection_state(actor, executor, std::move(prepared->outcome),
                                        prepared->connected_rooms);
}

// Reserves and fills in one go. The events still wait if an earlier outcome is being enriched.
void publish_in_outcome_order(XmppActor& actor, std::vector<AppEvent> events) {
  if (!actor.publication) actor.publication = std::make_shared<EventPublication>();
  actor.publication->fill(actor.publication->reserve(), std::move(events), actor.bus);
}

void execute_inbound_with_connection_state(XmppActor& actor, const rt::Executor& executor,
                                           engine::InboundOutcome outcome,
                                           const std::unordered_set<std::string>& connected_rooms) {
  // The order of the steps below matters: echoes go first, then replies and writes, then the
  // actor's own state, and publication last. Nothing here awaits, so two outcomes cannot
  // interleave their reservations on the actor's thread.
  const std::string account = actor.current_own_bare();
  // 1. Own echoes: one registered id suppresses one copy.
  auto& echo_ids = actor.send_queues.own_echo_ids;
  if (!echo_ids.empty()) {
    // Removing echoes before the writes keeps them from being stored a second time as well as from
    // being announced. Events without an origin id are never matched.
    std::erase_if(outcome.events, [&](const AppEvent& event) {
      const tessarin_core::models::XmppMessage* message = carried_message(event);
      return message && !message->origin_id.empty() && echo_ids.erase(message->origin_id) > 0;
    });
  }
  // Replies go out only on a live stream.
  if (!outcome.replies.empty() && actor.connection_usable() && actor.conn.sender) {
    rt::spawn_detached(executor, send_replies(std::move(outcome.replies), *actor.conn.sender));
  }
  // A stanza without an account has nowhere to be written.
  const bool dropped_writes = account.empty() && writes_under_account(outcome);
  execute_directory_families(actor, executor, outcome, connected_rooms, account);
  if (account.empty()) {
    if (dropped_writes) {
      base::log::warn(kPipelineLogTarget, "dropping inbound writes: the session has no account");
    }
  } else {
    // Each write becomes its own detached task with the moved item, so the tasks give no order
    // among themselves and a slow one does not hold up publication.
    for (auto& receipt : outcome.receipts) {
      rt::spawn_detached(executor,
                         persist::persist_delivery_receipt(account, actor.bus, std::move(receipt)));
    }
    for (auto& marker : outcome.read_markers) {
      rt::spawn_detached(executor,
                         persist::persist_read_marker(account, actor.bus, std::move(marker)));
    }
    for (auto& boundary : outcome.displayed_boundaries) {
      rt::spawn_detached(
          executor, persist::persist_displayed_boundary(account, actor.bus, std::move(boundary)));
    }
    for (auto& reaction : outcome.reactions) {
      // A reaction without a chat or target could not be matched to a message, so it is skipped;
      // retractions follow the same rule.
      if (reaction.chat_id.empty() || reaction.target_id.empty()) continue;
      rt::spawn_detached(executor,
                         persist::persist_reaction_update(std::move(reaction), account, actor.bus));
    }
    for (auto& retraction : outcome.retractions) {
      if (retraction.chat_id.empty() || retraction.target_id.empty()) continue;
      rt::spawn_detached(
          executor, persist::persist_retraction_update(std::move(retraction), account, actor.bus));
    }
    // Must see the events before corrections are removed further down, because it is given them
    // for storing here.
    persist::persist_live_messages(executor, account, actor.bus, outcome.events);
  }
  apply_join_and_capability_events(actor, outcome.events, connected_rooms);
  // Attention requests go out ahead of the outcome's other events, when the user wants them.
  if (!outcome.attentions.empty() && tessarin_core::settings::attention_enabled()) {
    // Published under a place of their own, reserved before the one for the remaining events; that
    // is what puts them first.
    std::vector<AppEvent> attentions;
    for (auto& attention : outcome.attentions) {
      attentions.emplace_back(
          events::AttentionRequested{.chat_id = std::move(attention.chat_id),
                                     .sender_name = std::move(attention.sender_name),
                                     .body = std::move(attention.body)});
    }
    publish_in_outcome_order(actor, std::move(attentions));
  }
  if (!actor.publication) actor.publication = std::make_shared<EventPublication>();
  // The events last, in order; a correction is announced by its task once stored.
  if (!account.empty()) {
    // Corrections with an id are removed only when there is an account, because without one no
    // storing task runs to announce them. A correction with an empty id stays in the list.
    std::erase_if(outcome.events, [](const AppEvent& event) {
      const auto* updated = event.get_if<events::MessageContentUpdated>();
      return updated && !updated->message.id.empty();
    });
  }
  // Reserved now, before any enrichment begins, so the position follows the order in which
  // outcomes arrive and not the order in which they finish.
  const std::uint64_t place = actor.publication->reserve();
  const bool enrich = std::ranges::any_of(outcome.events, [](const AppEvent& event) {
    const tessarin_core::models::XmppMessage* message = carried_message(event);
    return message && needs_enrichment(*message);
  });
  // With nothing to look up, the place is filled at once and no task or database access is needed.
  if (!enrich) {
    actor.publication->fill(place, std::move(outcome.events), actor.bus);
    return;
  }
  // The nicks are copied from the actor here because the detached task has no access to it. A room
  // without a known nick gets no entry.
  std::unordered_map<std::string, std::string> room_nicks;
  for (const AppEvent& event : outcome.events) {
    const tessarin_core::models::XmppMessage* message = carried_message(event);
    if (!message) continue;
    std::string room = message->chat_id.str();
    if (auto nick = actor.muc.room_nick_cloned(room)) room_nicks.emplace(std::move(room), *nick);
  }
  // The task fills the reserved place when it is done; outcomes arriving meanwhile collect behind
  // it.
  rt::spawn_detached(
      executor, dispatch_with_reply_enrichment(actor.publication, place, actor.bus, account,
                                               std::move(room_nicks), std::move(outcome.events)));
}

}  // namespace inbound

}  // namespace tessarin_session::actor
