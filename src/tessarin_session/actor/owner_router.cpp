/*
 * Moves inbound items from the queue to the session, awaiting each send before it routes the next.
 * A presence is gathered by take_presence_run with those right behind it and sent as one batch;
 * any other event goes alone. The item that broke off a run is kept as the leftover and routed
 * first on the next round, which preserves arrival order. When a send fails, the coroutine returns
 * and the queue it owns is destroyed with it.
 */
#include "tessarin_session/actor/owner_router.hpp"

#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "rt/clock.hpp"
#include "tessarin_proto/engine/inbound/presence.hpp"
#include "tessarin_session/actor/owner_task.hpp"

namespace tessarin_session::actor {

namespace {

using xmpp::stream::Event;

std::string_view kind_word(const Event& event) {
  if (std::holds_alternative<xmpp::stream::Online>(event)) return "online";
  if (std::holds_alternative<xmpp::stream::Disconnected>(event)) return "disconnected";
  if (std::holds_alternative<xmpp::stream::SmAck>(event)) return "sm-ack";
  // Relies on StanzaReceived being the only kind left after the checks above; std::get would throw
  // on another.
  const std::string& name = std::get<xmpp::stream::StanzaReceived>(event).stanza.name();
  if (name == "iq") return "iq";
  if (name == "presence") return "presence";
  return "message";
}

bool ends_run(const xmpp::Element& presence) {
  return tessarin_proto::engine::inbound::presence::is_muc_self_presence(presence);
}

}  // namespace

const xmpp::Element* held_presence(const messages::InboundItem& item) {
  const auto* received = std::get_if<xmpp::stream::StanzaReceived>(&item.event);
  if (!received || received->stanza.name() != "presence") return nullptr;
  return &received->stanza;
}

// Takes only what is already queued and never waits, so a lone presence is not held back. With A
// as `first` and B, C and a message queued, the run is A, B, C and the message is returned beside
// it. A self-presence closes the run but belongs to it, so no item is returned then.
std::pair<std::vector<xmpp::Element>, std::optional<messages::InboundItem>> take_presence_run(
    xmpp::Element first, rt::mpsc::Receiver<messages::InboundItem>& queue) {
  std::vector<xmpp::Element> run;
  const bool first_ends = ends_run(first);
  run.push_back(std::move(first));
  if (first_ends) return {std::move(run), std::nullopt};
  while (run.size() < kPresenceRunLimit) {
    std::optional<messages::InboundItem> next = queue.try_receive();
    if (!next) break;
    if (!held_presence(*next)) return {std::move(run), std::move(next)};
    auto& presence = std::get<xmpp::stream::StanzaReceived>(next->event).stanza;
    // Must be asked before the move below takes the element's contents.
    const bool last = ends_run(presence);
    run.push_back(std::move(presence));
    if (last) break;
  }
  return {std::move(run), std::nullopt};
}

rt::Task<void> route_inbound(rt::mpsc::Receiver<messages::InboundItem> queue, SessionLink session,
                             owner_stats::OwnerStats& stats, bool resume_attempted) {
  std::optional<messages::InboundItem> leftover;
  for (;;) {
    std::optional<messages::InboundItem> item;
    if (leftover) {
      item = std::exchange(leftover, std::nullopt);
    } else {
      item = co_await queue.receive();
    }
    if (!item) co_return;
    const rt::Instant start = rt::now();
    bool delivered = false;
    if (held_presence(*item)) {
      auto first = std::move(std::get<xmpp::stream::StanzaReceived>(item->event).stanza);
      auto [run, next] = take_presence_run(std::move(first), queue);
      leftover = std::move(next);
      // Read before the run is moved into the message, for the statistics after the send.
      const std::size_t count = run.size();
      auto sending =
          session.presence_batch.send(messages::XmppInboundPresenceBatch{std::move(run)});
      delivered = (co_await std::move(sending)).has_value();
      stats.record_routed_batch(count, rt::now() - start);
    } else {
      const std::string_view kind = kind_word(item->event);
      auto sending = session.inbound_event.send(
          messages::XmppInboundEvent{std::move(item->event), resume_attempted, session.owner});
      delivered = (co_await std::move(sending)).has_value();
      stats.record_routed(kind, rt::now() - start);
      // An Online whose handling failed is dropped unfired: the reader sees that.
      if (delivered && item->online_done) item->online_done->send(std::monostate{});
    }
    if (!delivered) {
      base::log::debug(kLogTarget, "xmpp owner task: actor mailbox closed, routing stopped");
      co_return;
    }
  }
}

}  // namespace tessarin_session::actor
