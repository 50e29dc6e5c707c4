/*
 * Writes live messages, corrections, receipts, markers, reactions and retractions to the database
 * and publishes the resulting changes on the event bus. persist_live_messages sorts a list of
 * events and spawns one task for messages and one for corrections; the coroutines outside
 * PersistCtx open the database themselves, while its methods share one pool, bus and account. A
 * message goes through confirmation of an own row, then insertion, then follow-up work. Markers,
 * corrections and retractions may arrive before their target, so they are held in the database and
 * applied once it is stored. Failures are not returned to the caller.
 */
#include "tessarin_session/actor/persist.hpp"

#include <optional>

#include "base/log.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/inbound_reaction.hpp"
#include "tessarin_data/db/mam_range.hpp"
#include "tessarin_data/db/message_attachment.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/message_reaction.hpp"
#include "tessarin_data/db/message_read_marker.hpp"
#include "tessarin_data/db/message_receipt.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/chat.hpp"
#include "tessarin_proto/ops/mam_resolved.hpp"

namespace tessarin_session::actor::persist {
namespace {

constexpr std::string_view kPersistLogTarget = "tessarin_session::actor::persist";
constexpr std::string_view kPersistActorLogTarget = "tessarin_session::actor";

namespace events = tessarin_proto::events;
namespace message_db = tessarin_data::db::message;
using tessarin_core::enums::ReadReceipt;

bool is_room_message(const XmppMessage& message) {
  return message.kind == "groupchat";
}

// The debug line of one step for a room message; nothing for other messages.
void log_room_step(std::string_view step, const XmppMessage& message) {
  if (!is_room_message(message)) return;
  base::log::debug(kPersistLogTarget,
                   "diag live {} chat={} id={} sender={} outgoing={} stanza_id={} origin_id={}",
                   step, message.chat_id.str(), message.id, message.sender_str(),
                   message.is_outgoing, message.stanza_id, message.origin_id);
}

}  // namespace

// Takes a message to one of three outcomes: confirmed as an own row, inserted, or found to exist
// already. A failed uid lookup or insert is logged and ends the work on this message, so nothing
// is announced that was not stored.
rt::Task<void> PersistCtx::persist_one_live_message(XmppMessage message, bool bump_unread) const {
  // Must come first: it works on the message in place, and the echo test, the lookup and the
  // insert below all read the result.
  message_db::normalize_synced_outgoing_group_message(message);
  if (is_room_message(message)) {
    base::log::debug(kPersistLogTarget,
                     "diag live persist chat={} id={} sender={} outgoing={} archive={}"
                     " bump_unread={} stanza_id={} origin_id={}",
                     message.chat_id.str(), message.id, message.sender_str(), message.is_outgoing,
                     message.is_from_archive, bump_unread, message.stanza_id, message.origin_id);
  }
  // Only an outgoing identity (a sent carbon, a room's reflection of the own nick) can be the
  // echo of an own row: an incoming message naming a known origin id is someone else's and is
  // stored as such, never taken for a confirmation.
  const bool may_be_echo = message.is_outgoing;
  if (may_be_echo) {
    auto confirming = confirm_outgoing_live_message(message, "live confirm", true);
    // A confirmed echo is finished here; going on would try to store the same message again.
    if (co_await std::move(confirming)) co_return;
  }
  // Done before the uid lookup and the insert, so the language is noted even when one of them
  // fails.
  auto recording_language = record_sender_language(message);
  co_await std::move(recording_language);
  auto resolving = message_db::resolve_inbound_uid(pool, account, message);
  auto uid = co_await std::move(resolving);
  if (!uid) {
    base::log::warn(kPersistLogTarget, "live resolve_inbound_uid failed: {}",
                    uid.error().to_string());
    co_return;
  }
  // The lookup needed the id as received; from here on the stored uid takes its place, so that the
  // insert, the receipts and the events name the same row.
  message.id = std::move(*uid);
  auto inserting = message_db::insert_message(pool, account, message);
  auto inserted = co_await std::move(inserting);
  if (!inserted) {
    base::log::warn(kPersistLogTarget, "live insert_message failed: {}",
                    inserted.error().to_string());
    co_return;
  }
  // False is not an error: it means the message was already stored, so the chat entry and the
  // unread count are not touched again.
  if (*inserted) {
    auto following = record_inserted_live_message(message, bump_unread);
    co_await std::move(following);
  } else {
    auto following = record_existing_live_message(message, may_be_echo);
    co_await std::move(following);
  }
}

// Tries to match the message with a row this account sent. Only a match returns true; a miss and a
// database error both return false, so the caller can carry on with the insert. After a match the
// receipt is published first and the held markers and supersessions follow, because a held marker
// may raise the receipt further, say from Sent to Read.
rt::Task<bool> PersistCtx::confirm_outgoing_live_message(const XmppMessage& message,
                                                         std::string_view label,
                                                         bool log_miss) const {
  // A room sends a message back once it has taken it, which counts as delivered; a sent copy in a
  // direct chat proves only that it was sent.
  const ReadReceipt receipt = is_room_message(message) ? ReadReceipt::Delivered : ReadReceipt::Sent;
  auto confirming = message_db::confirm_outgoing_message(pool, account, message, receipt);
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    base::log::warn(kPersistLogTarget, "live outgoing confirmation failed: {}",
                    confirmed.error().to_string());
    co_return false;
  }
  if (!*confirmed) {
    if (log_miss && is_room_message(message) &&
        (!message.origin_id.empty() || !message.stanza_id.empty() || message.is_outgoing)) {
      base::log::debug(kPersistLogTarget,
                       "diag live confirm miss chat={} id={} sender={} origin_id={} stanza_id={}"
                       " outgoing={}",
                       message.chat_id.str(), message.id, message.sender_str(), message.origin_id,
                       message.stanza_id, message.is_outgoing);
    }
    co_return false;
  }
  if (is_room_message(message)) {
    bus.do_send(events::PublishEvent::from(events::OutgoingMessageDelivered{
        .chat_id = message.chat_id.str(),
        .message_id = message.id,
        .origin_id = message.origin_id,
        .stanza_id = message.stanza_id,
    }));
  }
  events::publish_receipt(
      bus, {.chat_id = message.chat_id, .message_id = message.id, .read_receipt = receipt});
  auto flushing_markers = flush_pending_read_markers(label, message);
  co_await std::move(flushing_markers);
  auto flushing_supersessions = flush_pending_supersessions(label, message);
  co_await std::move(flushing_supersessions);
  co_return true;
}

// Notes the language of incoming direct messages. Room messages are left out because their chat_id
// names the room and not the person who wrote. An empty account, chat or language ends it without
// a database call.
rt::Task<void> PersistCtx::record_sender_language(const XmppMessage& message) const {
  if (message.is_outgoing || message.lang.empty() || is_room_message(message)) co_return;
  if (account.empty() || message.chat_id.str().empty()) co_return;
  const std::string jid = message.chat_id.str();
  const std::string lang = message.lang;
  const std::int64_t now = tessarin_core::time::now_unix();
  // The lambda refers to the locals of this frame; that holds because the run is awaited here,
  // before they go out of scope.
  auto recorded = co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    tessarin_data::db::translation::record_observed_lang(db, account, jid, lang, now);
    return base::ok();
  });
  if (!recorded) {
    base::log::warn(kPersistLogTarget, "recording the language of {} failed: {}", jid,
                    recorded.error().to_string());
  }
}

// Moves the live end of the archive range to this message. Messages from the archive do not count
// as live, and without a stanza id there is no position to record.
rt::Task<void> PersistCtx::advance_range_head(const XmppMessage& message) const {
  if (message.is_from_archive || message.stanza_id.empty()) co_return;
  std::string archive;
  if (is_room_message(message)) {
    // A room keeps its own archive, so its range is filed under the room; direct messages belong
    // to the archive of the account.
    archive = message.chat_id.str();
  } else {
    // A private chat with a room occupant is assigned to neither archive.
    if (message.chat_id.occupant()) co_return;
    archive = account;
  }
  auto advancing = tessarin_data::db::mam_range::advance_live_head(
      pool, account, archive, message.stanza_id, message.timestamp_unix);
  if (auto advanced = co_await std::move(advancing); !advanced) {
    base::log::warn(kPersistLogTarget, "live MAM range head for {} failed: {}", archive,
                    advanced.error().to_string());
  }
}

// Runs the follow-up for a row that was just created. A failing step is logged and the next one
// still runs. The held markers and supersessions come last, after the row and its chat entry have
// been dealt with.
rt::Task<void> PersistCtx::record_inserted_live_message(const XmppMessage& message,
                                                        bool bump_unread) const {
  log_room_step("insert ok", message);
  // Placed after the insert, so a message whose insert failed does not move the head.
  auto advancing = advance_range_head(message);
  co_await std::move(advancing);
  const tessarin_proto::ops::chat::AccountCtx chats{pool, bus, account};
  auto recording = chats.record_chat(message, std::nullopt, bump_unread);
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    base::log::warn(kPersistLogTarget, "live record_chat failed: {}", recorded.error().to_string());
  } else if (bump_unread && recorded->has_mention) {
    bus.do_send(events::PublishEvent::from(events::ChatUnreadCountUpdated{
        .chat_id = message.chat_id.str(),
        .unread_count = recorded->unread_count,
        .has_mention = true,
    }));
  }
  if (message.is_outgoing && message.read_receipt != ReadReceipt::None) {
    events::publish_receipt(bus, {.chat_id = message.chat_id,
                                  .message_id = message.id,
                                  .read_receipt = message.read_receipt});
  }
  auto applying_reply =
      tessarin_data::db::inbound_effects::apply_reply_read(pool, account, message);
  if (auto raised = co_await std::move(applying_reply); raised) {
    events::publish_receipts(bus, std::move(*raised), ReadReceipt::Read);
  } else {
    base::log::warn(kPersistLogTarget, "live apply_reply_read failed: {}",
                    raised.error().to_string());
  }
  auto flushing_markers = flush_pending_read_markers("live insert", message);
  co_await std::move(flushing_markers);
  auto flushing_supersessions = flush_pending_supersessions("live insert", message);
  co_await std::move(flushing_supersessions);
}

// An incoming duplicate ends here without an event. For an own message the confirmation is tried
// once more, now with the uid from the lookup as its id, since the first attempt found no row or
// failed.
rt::Task<void> PersistCtx::record_existing_live_message(const XmppMessage& message,
                                                        bool may_be_echo) const {
  log_room_step("insert skipped-existing", message);
  if (!may_be_echo) co_return;
  auto confirming = confirm_outgoing_live_message(message, "live existing", false);
  co_await std::move(confirming);
}

// Applies the read markers that were held because their message was not stored yet. One message
// can release several, and each is published with its own receipt.
rt::Task<void> PersistCtx::flush_pending_read_markers(std::string_view label,
                                                      const XmppMessage& message) const {
  auto resolving = message_db::resolve_pending_read_markers_for_message(pool, account, message);
  auto applied = co_await std::move(resolving);
  if (!applied) {
    base::log::warn(kPersistLogTarget, "{}: flush_pending_read_markers failed chat={}: {}", label,
                    message.chat_id.str(), applied.error().to_string());
    co_return;
  }
  for (auto& marker : *applied) {
    base::log::info(kPersistLogTarget,
                    "{}: flushed pending receipt marker chat={} marker_id={} receipt={}"
                    " affected={}",
                    label, message.chat_id.str(), marker.marker_id,
                    tessarin_core::enums::variant_name(marker.receipt), marker.raised.size());
    events::publish_receipts(bus, std::move(marker.raised), marker.receipt);
  }
}

// Settles whatever was held for this message: supersessions, then attachments, then translations.
// A failure in the first two groups is logged and the next group still runs; a failed translation
// lookup ends the method.
rt::Task<void> PersistCtx::flush_pending_supersessions(std::string_view label,
                                                       const XmppMessage& message) const {
  const std::string chat = message.chat_id.str();
  auto resolving_supersessions =
      message_db::resolve_pending_supersessions_for_message(pool, account, message);
  if (auto resolved = co_await std::move(resolving_supersessions); resolved) {
    tessarin_proto::ops::mam::publish_resolved_supersessions(bus, std::move(*resolved));
  } else {
    base::log::warn(kPersistLogTarget, "{}: flush_pending_supersessions failed chat={}: {}", label,
                    chat, resolved.error().to_string());
  }
  auto resolving_attachments =
      message_db::resolve_pending_message_attachments_for_message(pool, account, message);
  if (auto resolved = co_await std::move(resolving_attachments); resolved) {
    tessarin_proto::ops::mam::publish_resolved_attachments(bus, std::move(*resolved));
  } else {
    base::log::warn(kPersistLogTarget, "{}: resolve_pending_message_attachments failed chat={}: {}",
                    label, chat, resolved.error().to_string());
  }
  std::optional<XmppMessage> latest;
  // A translation may have been held under any of the message's ids, so they are tried in turn.
  // Later hits replace earlier ones: if only the uid and the stanza id match, the single event
  // below carries the version read for the stanza id.
  for (const std::string* id : {&message.id, &message.stanza_id, &message.origin_id}) {
    auto resolving = message_db::resolve_pending_translations_for_message(pool, account, chat, *id);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      base::log::warn(kPersistLogTarget, "{}: resolve_pending_translations failed chat={}: {}",
                      label, chat, resolved.error().to_string());
      co_return;
    }
    if (*resolved) latest = std::move(**resolved);
  }
  if (latest) {
    bus.do_send(
        events::PublishEvent::from(events::MessageContentUpdated{.message = std::move(*latest)}));
  }
}

// Marks a chat as read up to a marker. The database call has three results: an error, which is
// logged; no value, when the marker's message is not known, which publishes nothing; or an update
// with the uids now read and the new unread count.
rt::Task<void> PersistCtx::apply_displayed_boundary(std::string chat, std::string marker_id,
                                                    std::string_view source) const {
  base::log::info(kPersistLogTarget, "{}: processing chat={} marker_id={}", source, chat,
                  marker_id);
  auto applying =
      tessarin_data::db::inbound_effects::apply_displayed_boundary(pool, account, chat, marker_id);
  auto applied = co_await std::move(applying);
  if (!applied) {
    base::log::warn(kPersistLogTarget, "{}: apply_displayed_boundary failed: {}", source,
                    applied.error().to_string());
    co_return;
  }
  if (!*applied) {
    base::log::info(kPersistLogTarget, "{}: marker_id={} not in DB for chat={}, storing pending",
                    source, marker_id, chat);
    co_return;
  }
  auto& update = **applied;
  base::log::info(kPersistLogTarget, "{}: applied chat={} unread={} affected={}", source, chat,
                  update.unread_count, update.read_uids.size());
  // An id that cannot be parsed skips the receipts, while the unread count below is still
  // published.
  if (auto parsed = tessarin_core::models::ChatId::from_str(chat)) {
    for (auto& uid : update.read_uids) {
      events::publish_receipt(
          bus,
          {.chat_id = *parsed, .message_id = std::move(uid), .read_receipt = ReadReceipt::Read});
    }
  }
  bus.do_send(events::PublishEvent::from(events::ChatUnreadCountUpdated{
      .chat_id = std::move(chat),
      .unread_count = update.unread_count,
      .has_mention = update.has_mention,
  }));
}

// Raises the stored receipt of one message to Delivered. Empty ids return before the database is
// opened, and what is published is the list the update gave back, not the incoming receipt itself.
rt::Task<void> persist_delivery_receipt(std::string account, rt::Addr<events::EventBus> bus,
                                        tessarin_proto::engine::inbound::ReceiptRef receipt) {
  if (receipt.message_id.empty() || receipt.chat_id.empty()) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto updating = message_db::update_read_receipt(*pool, std::move(account), receipt.chat_id,
                                                  receipt.message_id, ReadReceipt::Delivered);
  auto raised = co_await std::move(updating);
  if (!raised) {
    base::log::warn(kPersistLogTarget, "update_read_receipt failed: {}",
                    raised.error().to_string());
    co_return;
  }
  events::publish_receipts(bus, std::move(*raised), ReadReceipt::Delivered);
}

// Works like persist_delivery_receipt, but the marker itself says which receipt applies, so that
// value is used for the events.
rt::Task<void> persist_read_marker(std::string account, rt::Addr<events::EventBus> bus,
                                   tessarin_proto::engine::inbound::ReadMarkerRef marker) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto applying = tessarin_data::db::inbound_effects::apply_read_marker(*pool, std::move(account),
                                                                        marker.to_read_marker());
  auto raised = co_await std::move(applying);
  if (!raised) {
    base::log::warn(kPersistLogTarget, "apply_read_marker failed: {}", raised.error().to_string());
    co_return;
  }
  events::publish_receipts(bus, std::move(*raised), marker.receipt);
}

rt::Task<void> persist_displayed_boundary(
    std::string account, rt::Addr<events::EventBus> bus,
    tessarin_proto::engine::inbound::DisplayedBoundaryRef boundary) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // The context is a local of this coroutine and has to live until the awaited method, which works
  // on its members, has finished.
  const PersistCtx ctx{std::move(*pool), std::move(bus), std::move(account)};
  auto applying = ctx.apply_displayed_boundary(std::move(boundary.chat_id),
                                               std::move(boundary.message_id), "MucSelfDisplayed");
  co_await std::move(applying);
}

// Stores a reaction, then publishes two things: the receipts it raised, as reacting implies having
// read, and the target's new reaction totals. The totals are read back from the database after the
// store, so they are not limited to this one reaction.
rt::Task<void> persist_reaction_update(tessarin_proto::engine::inbound::ReactionRef reaction,
                                       std::string account, rt::Addr<events::EventBus> bus) {
  namespace reaction_db = tessarin_data::db::reaction;
  namespace effects = tessarin_data::db::inbound_effects;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // A room occupant's reaction is kept under its address in the room, as its messages are.
  std::string sender = reaction.reactor;
  if (reaction.reader) {
    if (const auto* occupant = std::get_if<effects::Reader::Occupant>(&reaction.reader->value)) {
      // A chat id of room and a nick of guest give room/guest.
      sender = reaction.chat_id + "/" + occupant->nick;
    }
  }
  auto applying = effects::apply_reaction(
      *pool, account,
      effects::InboundReaction{.reader = reaction.reader,
                               .chat_id = reaction.chat_id,
                               .target_id = reaction.target_id,
                               .reaction = {.target_id = reaction.target_id,
                                            .sender = std::move(sender),
                                            .sender_name = reaction.sender_name,
                                            .is_outgoing = reaction.is_outgoing,
                                            .emojis = reaction.emojis}});
  auto raised = co_await std::move(applying);
  if (!raised) {
    base::log::warn(kPersistActorLogTarget, "reaction store failed chat={} err={}",
                    reaction.chat_id, raised.error().to_string());
    co_return;
  }
  // Sent before the totals are read, so the receipts go out even if that query fails.
  events::publish_receipts(bus, std::move(*raised), ReadReceipt::Read);
  auto aggregating =
      reaction_db::aggregates_for_targets(*pool, account, reaction.chat_id, {reaction.target_id});
  auto aggregates = co_await std::move(aggregating);
  if (!aggregates) {
    base::log::warn(kPersistActorLogTarget, "reaction aggregate failed chat={} target={} err={}",
                    reaction.chat_id, reaction.target_id, aggregates.error().to_string());
    co_return;
  }
  auto chat = tessarin_core::models::ChatId::from_str(reaction.chat_id);
  if (!chat) co_return;
  // Without an entry for the target the default aggregate is published, so listeners still hear of
  // the change.
  reaction_db::ReactionAggregate aggregate;
  if (auto found = aggregates->find(reaction.target_id); found != aggregates->end()) {
    aggregate = std::move(found->second);
  }
  bus.do_send(events::PublishEvent::from(events::MessageReactionUpdated{
      .update = reaction_db::update_payload(std::move(*chat), reaction.target_id,
                                            std::move(aggregate))}));
}

// Holds the retraction first and then tries to apply it. If the target is stored already, the
// second step applies it at once; if not, it stays held until flush_pending_supersessions runs for
// the target.
rt::Task<void> persist_retraction_update(tessarin_proto::engine::inbound::RetractionRef retraction,
                                         std::string account, rt::Addr<events::EventBus> bus) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto holding = message_db::store_pending_retraction(
      *pool, account, retraction.chat_id, retraction.target_id, retraction.moderator,
      retraction.reason,
      message_db::SupersessionAuthor{.sender = retraction.sender,
                                     .is_self = retraction.is_outgoing,
                                     .occupant_id = retraction.occupant_id});
  if (auto held = co_await std::move(holding); !held) {
    base::log::warn(kPersistActorLogTarget, "live store_pending_retraction failed chat={} err={}",
                    retraction.chat_id, held.error().to_string());
    co_return;
  }
  auto resolving = message_db::resolve_pending_supersession_for_target(
      *pool, std::move(account), retraction.chat_id, retraction.target_id);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    base::log::warn(kPersistActorLogTarget, "live flush_pending_supersessions failed chat={}: {}",
                    retraction.chat_id, resolved.error().to_string());
    co_return;
  }
  tessarin_proto::ops::mam::publish_resolved_supersessions(bus, std::move(*resolved));
}

// Picks from the events what has to be stored, keeping the order within each list. Received and
// notification messages are copied unless they come from the archive. For example, a live incoming
// message, an own one and an archived one give two entries, with bump_unread true for the first
// and false for the second.
LiveWrites select_live_writes(const std::vector<events::AppEvent>& all) {
  LiveWrites writes;
  for (const events::AppEvent& event : all) {
    const XmppMessage* message = nullptr;
    if (const auto* received = event.get_if<events::MessageReceived>()) {
      message = &received->message;
    } else if (const auto* notified = event.get_if<events::NotificationMessage>()) {
      message = &notified->message;
    } else if (const auto* updated = event.get_if<events::MessageContentUpdated>()) {
      // A correction needs the id of its target, so one without an id is dropped.
      if (!updated->message.id.empty()) writes.corrections.push_back(updated->message);
      continue;
    }
    if (message && !message->is_from_archive) {
      writes.messages.emplace_back(*message, !message->is_outgoing);
    }
  }
  return writes;
}

// Stores the messages one after another, each awaited before the next, so they go in by the order
// of the list. A failure of one is logged inside the call and the rest still follow.
rt::Task<void> persist_messages_task(std::string account, rt::Addr<events::EventBus> bus,
                                     std::vector<LiveMessage> messages) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  const PersistCtx ctx{std::move(*pool), std::move(bus), std::move(account)};
  for (auto& [message, bump_unread] : messages) {
    auto persisting = ctx.persist_one_live_message(std::move(message), bump_unread);
    co_await std::move(persisting);
  }
}

// Applies each correction on its own: first to the stored target and, if no row changed, by
// holding it and resolving at once. A failure moves on to the next correction.
rt::Task<void> persist_corrections_task(std::string account, rt::Addr<events::EventBus> bus,
                                        std::vector<XmppMessage> corrections) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  for (auto& correction : corrections) {
    const std::string chat = correction.chat_id.str();
    auto storing = message_db::update_message_edit(*pool, account, correction);
    auto stored = co_await std::move(storing);
    if (!stored) {
      base::log::warn(kPersistLogTarget, "live correction store failed chat={} err={}", chat,
                      stored.error().to_string());
      continue;
    }
    // The number of rows changed; 0 means that no target matched, which leads to the holding path.
    if (*stored > 0) {
      bus.do_send(events::PublishEvent::from(
          events::MessageContentUpdated{.message = std::move(correction)}));
      continue;
    }
    // The target may still be on its way: the message of the stanza before is stored by a task
    // of its own, which this one can overtake. Held, the correction is applied when its target
    // is stored, or now when it has been meanwhile.
    auto holding = message_db::store_pending_correction(
        *pool, account, chat, correction.id, correction.text,
        message_db::SupersessionAuthor{.sender = std::string(correction.sender_str()),
                                       .is_self = correction.is_outgoing,
                                       .occupant_id = correction.occupant_id});
    if (auto held = co_await std::move(holding); !held) {
      base::log::warn(kPersistLogTarget, "live correction store failed chat={} err={}", chat,
                      held.error().to_string());
      continue;
    }
    // Covers this order: the update found no row, the target was then stored and looked for held
    // corrections, and only afterwards was this one held. Without this call it would stay held.
    auto resolving =
        message_db::resolve_pending_supersession_for_target(*pool, account, chat, correction.id);
    if (auto resolved = co_await std::move(resolving); resolved) {
      tessarin_proto::ops::mam::publish_resolved_supersessions(bus, std::move(*resolved));
    } else {
      base::log::warn(kPersistLogTarget, "live correction store failed chat={} err={}", chat,
                      resolved.error().to_string());
    }
  }
}

// Returns at once; the writes run as detached tasks. Corrections and messages are separate tasks
// with no order between them, which persist_corrections_task allows for. An empty list spawns
// nothing.
void persist_live_messages(rt::Executor executor, std::string account,
                           rt::Addr<events::EventBus> bus,
                           const std::vector<events::AppEvent>& all) {
  LiveWrites writes = select_live_writes(all);
  if (!writes.corrections.empty()) {
    // account and bus are copied here because the messages task below takes them by move.
    rt::spawn_detached(executor,
                       persist_corrections_task(account, bus, std::move(writes.corrections)));
  }
  if (!writes.messages.empty()) {
    rt::spawn_detached(executor, persist_messages_task(std::move(account), std::move(bus),
                                                       std::move(writes.messages)));
  }
}

}  // namespace tessarin_session::actor::persist
