#include "tessarin_session/actor/inbound_pipeline.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/mam_sync.hpp"
#include "tessarin_proto/engine/inbound/dispatch.hpp"
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/handlers/online_flags.hpp"
#include "tessarin_session/actor/inbound_families.hpp"
#include "tessarin_session/actor/occupants.hpp"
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

std::string pipeline_cleartext_origin_id(const xmpp::Element& message) {
  const xmpp::Element* origin = message.child("origin-id", "urn:xmpp:sid:0");
  if (!origin) return std::string();
  return std::string(origin->attr("id").value_or(""));
}

// The own bare JID of the resolved stanzas and the own nick in each stanza's room.
struct ResolvedStanza {
  engine::InboundStanza stanza;
  std::string own_nick;
};

rt::Task<std::optional<ResolvedStanza>> resolve_one(tessarin_data::db::Pool pool,
                                                    std::string account, xmpp::Element stanza) {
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
  for (const AppEvent& event : all) {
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
      if (!connected.contains(room)) {
        auto enqueuing = tessarin_data::db::mam_sync::enqueue(pool, account, {room},
                                                              tessarin_core::time::now_unix());
        if (auto enqueued = co_await std::move(enqueuing); !enqueued) co_return enqueued;
      }
    }
    auto setting = chat_db::set_muc_connection_state(pool, account, room, now_connected, false);
    if (auto set = co_await std::move(setting); !set) co_return std::move(set.error());
  }
  co_return base::ok();
}

// What the database phase hands to the executor.
struct PreparedOutcome {
  engine::InboundOutcome outcome;
  std::unordered_set<std::string> connected_rooms;
};

// `muc` is the actor's, read between the awaits on the actor's thread.
rt::Task<base::Result<PreparedOutcome>> prepare_outcome(const MucRuntime& muc, std::string account,
                                                        engine::InboundOutcome outcome) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  std::unordered_set<std::string> pending;
  auto loading =
      pool->run([&](SQLite::Database& db) -> base::Result<std::unordered_set<std::string>> {
        pending = chat_db::load_join_pending_muc_ids(db, account);
        return chat_db::load_connected_muc_ids(db, account);
      });
  auto connected = co_await std::move(loading);
  if (!connected) co_return std::move(connected.error());
  occupants::add_nick_fallback_terminal_events(muc, outcome, *connected, pending);
  if (!account.empty()) {
    auto applying = apply_room_join_state(*pool, account, outcome.events, *connected);
    if (auto applied = co_await std::move(applying); !applied) co_return std::move(applied.error());
  }
  co_return PreparedOutcome{std::move(outcome), std::move(*connected)};
}

rt::Task<void> send_replies(std::vector<xmpp::Element> replies,
                            tessarin_proto::transport::XmppSender sender) {
  for (auto& reply : replies) {
    if (auto sent = sender.send_stanza(std::move(reply)); !sent) {
      base::log::warn(kPipelineLogTarget, "sending an owed reply failed: {}",
                      sent.error().to_string());
      co_return;
    }
  }
  co_return;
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

std::optional<xmpp::Element> InboundPipeline::take_live(XmppActor& actor, xmpp::Element stanza) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message) return stanza;
  if (pipeline_message_has_encrypted(stanza)) {
    const std::string origin = pipeline_cleartext_origin_id(stanza);
    // The echo of an own send was encrypted for the other devices, not for this one.
    if (!origin.empty() && actor.send_queues.own_echo_ids.erase(origin) > 0) return std::nullopt;
    // The OMEMO transport of the session is the encryption glue's; without one the session
    // cannot decrypt.
    base::log::warn(kPipelineLogTarget, "OMEMO: received encrypted message but not connected");
    return std::nullopt;
  }
  if (xmpp::message_type(stanza) == xmpp::MessageType::Groupchat) {
    base::log::debug(
        kPipelineHandlersTarget, "diag live stanza room={} from={} to={} own_bare={}",
        engine::message::effective_room_jid_for_message(stanza).value_or(std::string()),
        stanza.attr("from").value_or(""), stanza.attr("to").value_or(""), actor.current_own_bare());
  }
  return stanza;
}

rt::Task<void> InboundPipeline::resolve_and_route(XmppActor& actor, xmpp::Element stanza,
                                                  std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto resolving = resolve_one(*pool, account, std::move(stanza));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return;
  engine::InboundOutcome outcome =
      engine::route_stanza_with_context(std::move(resolved->stanza), account, resolved->own_nick,
                                        engine::message::MessageProvenance::LiveDirect);
  auto executing = inbound::execute_inbound(actor, std::move(outcome));
  co_await std::move(executing);
}

rt::Task<void> InboundPipeline::route_presences(XmppActor& actor,
                                                std::vector<xmpp::Element> presences,
                                                std::string account) {
  engine::InboundOutcome merged;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (pool) {
    std::vector<ResolvedStanza> resolved;
    for (auto& presence : presences) {
      std::optional<xmpp::Element> live = take_live(actor, std::move(presence));
      if (!live) continue;
      auto resolving = resolve_one(*pool, account, std::move(*live));
      if (auto one = co_await std::move(resolving)) resolved.push_back(std::move(*one));
    }
    for (auto& one : resolved) {
      merged.append(
          engine::route_stanza_with_context(std::move(one.stanza), account, one.own_nick,
                                            engine::message::MessageProvenance::LiveDirect));
    }
  }
  auto executing = inbound::execute_inbound(actor, std::move(merged));
  co_await std::move(executing);
}

namespace inbound {

rt::Task<void> execute_inbound(XmppActor& actor, engine::InboundOutcome outcome) {
  const std::string account = actor.current_own_bare();
  auto preparing = prepare_outcome(actor.muc, account, std::move(outcome));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    base::log::warn(kPipelineLogTarget, "dropping inbound stanza: MUC DB state unavailable: {}",
                    prepared.error().to_string());
    co_return;
  }
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  execute_inbound_with_connection_state(actor, executor, std::move(prepared->outcome),
                                        prepared->connected_rooms);
}

void execute_inbound_with_connection_state(XmppActor& actor, const rt::Executor& executor,
                                           engine::InboundOutcome outcome,
                                           const std::unordered_set<std::string>& connected_rooms) {
  const std::string account = actor.current_own_bare();
  // 1. Own echoes: one registered id suppresses one copy.
  auto& echo_ids = actor.send_queues.own_echo_ids;
  if (!echo_ids.empty()) {
    std::erase_if(outcome.events, [&](const AppEvent& event) {
      const tessarin_core::models::XmppMessage* message = nullptr;
      if (const auto* received = event.get_if<events::MessageReceived>()) {
        message = &received->message;
      } else if (const auto* notified = event.get_if<events::NotificationMessage>()) {
        message = &notified->message;
      }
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
      if (reaction.chat_id.empty() || reaction.target_id.empty()) continue;
      rt::spawn_detached(executor,
                         persist::persist_reaction_update(std::move(reaction), account, actor.bus));
    }
    for (auto& retraction : outcome.retractions) {
      if (retraction.chat_id.empty() || retraction.target_id.empty()) continue;
      rt::spawn_detached(
          executor, persist::persist_retraction_update(std::move(retraction), account, actor.bus));
    }
    persist::persist_live_messages(executor, account, actor.bus, outcome.events);
  }
  // The events last, in order; a correction is announced by its task once stored.
  for (auto& event : outcome.events) {
    if (const auto* updated = event.get_if<events::MessageContentUpdated>();
        updated && !updated->message.id.empty() && !account.empty()) {
      continue;
    }
    actor.bus.do_send(events::PublishEvent::from(std::move(event)));
  }
}

}  // namespace inbound

}  // namespace tessarin_session::actor
