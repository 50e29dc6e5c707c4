// Reactions (XEP-0444): the own set is stored and shown once, when it is asked for, and the
// stanza goes out independently of that: now, or from the offline reaction queue once the
// session is usable and, for a room, the room is joined. Reactions are not tracked: a queued
// stanza is a finished reaction.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/message_reaction.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/handlers/outbound.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

namespace events = tessarin_proto::events;
namespace reaction_db = tessarin_data::db::reaction;
using messages::SendReaction;

constexpr std::string_view kReactionLogTarget = "tessarin_session::actor::handlers";

// Only the Suspended state counts here; the callers check separately that a sender exists.
bool reaction_session_suspended(const XmppActor& actor) {
  return std::holds_alternative<ConnectionState::Suspended>(actor.state_tx.borrow()->value);
}

// For the log only: two emojis a and b give "[a,b]", and an empty set gives "[]".
std::string joined_emojis(const std::vector<std::string>& emojis) {
  std::string joined;
  for (const auto& emoji : emojis) joined += (joined.empty() ? "" : ",") + emoji;
  return "[" + joined + "]";
}

// Stores the own set under the connected account, or without a session under the active
// profile's account, and shows the target's new reactions.
rt::Task<void> persist_and_publish_outgoing_reaction(std::string account,
                                                     rt::Addr<events::EventBus> bus,
                                                     SendReaction reaction) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  if (account.empty()) {
    auto reading = tessarin_data::db::app_state::active_account(*pool);
    auto active = co_await std::move(reading);
    // Without an active account there is no owner to store the set under, so nothing is stored or
    // shown.
    if (!active || !*active || (*active)->empty()) co_return;
    account = std::move(**active);
  }
  const std::string chat = reaction.chat.str();
  reaction_db::StoredReaction own{.target_id = reaction.target,
                                  .sender = account,
                                  .is_outgoing = true,
                                  .emojis = reaction.emojis};
  auto storing = reaction_db::store_reaction(*pool, account, chat, reaction.target, std::move(own));
  auto stored = co_await std::move(storing);
  // Stops before publishing, so that a set which was not saved is not shown as if it were.
  if (!stored) {
    base::log::warn(kReactionLogTarget, "failed to persist outgoing reaction: {}",
                    stored.error().to_string());
    co_return;
  }
  // Read back after the store, so the event carries what the table now holds for the target and
  // not just the set passed in.
  auto reading = reaction_db::aggregates_for_targets(*pool, account, chat, {reaction.target});
  auto aggregates = co_await std::move(reading);
  if (!aggregates) co_return;
  auto found = aggregates->find(reaction.target);
  // A target absent from the result has no aggregate. An empty one is published all the same, so
  // that listeners still get an update for it.
  reaction_db::ReactionAggregate aggregate =
      found == aggregates->end() ? reaction_db::ReactionAggregate{} : std::move(found->second);
  bus.do_send(events::PublishEvent::from(events::MessageReactionUpdated{
      reaction_db::update_payload(reaction.chat, reaction.target, std::move(aggregate))}));
}

// Runs detached from the actor, so it owns all its arguments and never touches the actor's queue
// itself. A failure travels back as a RequeuePendingReaction message, which the actor handles in
// its own turn.
rt::Task<void> send_reaction_stanza(xmpp::Element stanza, omemo::ActorOmemoTransport transport,
                                    rt::Addr<XmppActor> self_addr, SendReaction reaction,
                                    tessarin_proto::transport::XmppSender sender) {
  const std::string chat = reaction.chat.str();
  // The stanza is given away here, sealed or not. That is why the reaction is carried along: a
  // retry builds a fresh stanza from it.
  auto sealing = transport.seal_chat(std::move(stanza));
  auto sealed = co_await std::move(sealing);
  if (!sealed) {
    base::log::warn(kReactionLogTarget, "reaction send: encrypt failed: {}; re-queuing",
                    sealed.error().to_string());
    self_addr.do_send(messages::RequeuePendingReaction{std::move(reaction)});
    co_return;
  }
  base::log::info(kReactionLogTarget,
                  "reaction send: dispatching stanza chat={} target={} group={} emojis={}", chat,
                  reaction.target, reaction.is_group, joined_emojis(reaction.emojis));
  if (auto sent = sender.send_stanza(std::move(*sealed)); !sent) {
    base::log::error(kReactionLogTarget,
                     "failed to send reaction: {}; re-queuing for next connection",
                     sent.error().to_string());
    self_addr.do_send(messages::RequeuePendingReaction{std::move(reaction)});
    co_return;
  }
  base::log::info(kReactionLogTarget, "reaction send: send_stanza returned Ok chat={} target={}",
                  chat, reaction.target);
}

// Builds the stanza and starts the detached send. The caller has already decided that the reaction
// may go out now; this adds only the checks on the target, the transport and the sender.
void spawn_reaction_send(XmppActor& actor, ActorContext& ctx, SendReaction reaction) {
  auto stanza = tessarin_proto::engine::outbound::build_reactions_message(
      reaction.chat.str(), reaction.is_group, reaction.target, reaction.emojis);
  // Dropped, not queued: the same target would fail to build again on every flush.
  if (!stanza) {
    base::log::warn(kReactionLogTarget, "invalid reaction target chat={}", reaction.chat.str());
    return;
  }
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  // The built stanza is discarded here and the reaction waits for a later flush, which builds it
  // anew.
  if (!transport || !actor.conn.sender) {
    actor.send_queues.pending_reactions.push_back(std::move(reaction));
    return;
  }
  rt::spawn_detached(ctx.executor(),
                     send_reaction_stanza(std::move(*stanza), std::move(*transport), ctx.address(),
                                          std::move(reaction), *actor.conn.sender));
}

// Finds the joined rooms away from the actor, then hands them back with the reactions it was
// given. If the database cannot be opened or read, the set stays empty: one-to-one reactions can
// still go out, and those for rooms return to the queue. The message must be sent in either case,
// because the reactions have already left the queue and exist only here.
rt::Task<void> resolve_reaction_queue(std::string account, std::vector<SendReaction> reactions,
                                      rt::Addr<XmppActor> actor) {
  std::set<std::string> joined;
  auto opening = tessarin_data::db::open();
  if (auto pool = co_await std::move(opening)) {
    auto loading = tessarin_data::db::chat::load_connected_muc_ids(*pool, account);
    if (auto rooms = co_await std::move(loading)) joined.insert(rooms->begin(), rooms->end());
  }
  auto resolving =
      actor.send(messages::FlushPendingReactionsResolved{std::move(joined), std::move(reactions)});
  (void)co_await std::move(resolving);
}

}  // namespace

void flush_pending_reaction_queue(XmppActor& actor, ActorContext& ctx) {
  // The queue is left as it is until a flush finds the session usable for sending.
  if (reaction_session_suspended(actor) || actor.send_queues.pending_reactions.empty() ||
      !actor.conn.sender) {
    return;
  }
  // The whole queue is taken at once, so a second flush cannot send the same reactions again.
  // Those that arrive while the rooms are being looked up collect in the emptied queue.
  std::vector<SendReaction> reactions = std::exchange(actor.send_queues.pending_reactions, {});
  rt::spawn_detached(ctx.executor(), resolve_reaction_queue(actor.current_own_bare(),
                                                            std::move(reactions), ctx.address()));
}

rt::Task<SimpleResponse> ChatActions::handle(messages::SendReaction m, ActorContext& ctx) {
  XmppActor& actor = self();
  // Stored and shown once, now, whatever becomes of the stanza.
  if (!m.target.empty()) {
    // Detached, so the reply does not wait for the database; the message is copied because the
    // stanza path below still needs it. The account is empty when no session has set one, which
    // the task handles with the active profile.
    rt::spawn_detached(ctx.executor(), persist_and_publish_outgoing_reaction(
                                           actor.current_own_bare(), actor.bus, m));
  }
  if (reaction_session_suspended(actor) || !actor.conn.sender) {
    // Success in the reply means the reaction was accepted, not that it has been sent.
    actor.send_queues.pending_reactions.push_back(std::move(m));
    co_return SimpleResponse::ok();
  }
  if (!m.is_group) {
    spawn_reaction_send(actor, ctx, std::move(m));
    co_return SimpleResponse::ok();
  }
  // The room check; no rejoin is started for a reaction.
  const std::string account = actor.current_own_bare();
  // Stays false when the database fails or the room has no stored state, so in doubt the reaction
  // is queued.
  bool joined = false;
  auto opening = tessarin_data::db::open();
  if (auto pool = co_await std::move(opening)) {
    auto reading = tessarin_data::db::chat::muc_connection_state(*pool, account, m.chat.str());
    auto state = co_await std::move(reading);
    joined = state && *state && (*state)->connected;
  }
  // The session may have changed while the database was being read, so usability is asked again
  // here and the check made before the awaits is not relied on.
  XmppActor& after = self();
  if (joined && after.connection_usable()) {
    spawn_reaction_send(after, ctx, std::move(m));
  } else {
    after.send_queues.pending_reactions.push_back(std::move(m));
  }
  co_return SimpleResponse::ok();
}

void ChatActions::handle(messages::FlushPendingReactionsResolved m, ActorContext& ctx) {
  XmppActor& actor = self();
  // Read once for the whole batch: the loop does not suspend, so the answer holds for each
  // reaction in it.
  const bool sendable = actor.connection_usable();
  for (SendReaction& reaction : m.reactions) {
    // With room A joined and room B not, a batch of A, B and a one-to-one chat sends the first and
    // the last and puts B back. On an unusable connection all three go back, behind whatever was
    // queued in the meantime.
    if (!sendable || (reaction.is_group && !m.joined_rooms.contains(reaction.chat.str()))) {
      actor.send_queues.pending_reactions.push_back(std::move(reaction));
    } else {
      spawn_reaction_send(actor, ctx, std::move(reaction));
    }
  }
}

// Only queues. No new flush starts from here, so a send that keeps failing does not loop; the
// reaction waits for the next flush.
void ChatActions::handle(messages::RequeuePendingReaction m, ActorContext&) {
  self().send_queues.pending_reactions.push_back(std::move(m.reaction));
}

}  // namespace tessarin_session::actor::handlers
