#pragma once

// The session's inbound pipeline: the route that resolves each received stanza against the
// database, classifies it into an outcome, prepares the outcome in one database phase and
// executes it: stored messages, receipts, reactions and retractions by detached tasks, owed
// replies sent, events published in outcome order. A stanza whose database phase fails is
// dropped whole; the owner task is answered all the same.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/inbound_route.hpp"

namespace tessarin_session::actor {

class InboundPipeline final : public InboundRoute {
 public:
  std::optional<xmpp::Element> take_live(XmppActor& actor, xmpp::Element stanza) override;
  rt::Task<void> resolve_and_route(XmppActor& actor, xmpp::Element stanza,
                                   std::string account) override;
  rt::Task<void> route_decrypted(XmppActor& actor, xmpp::Element message,
                                 tessarin_proto::engine::inbound::message::MessageProvenance carbon,
                                 std::string account) override;
  rt::Task<void> route_presences(XmppActor& actor, std::vector<xmpp::Element> presences,
                                 std::string account) override;

 private:
  rt::Task<void> route_with_provenance(
      XmppActor& actor, xmpp::Element stanza,
      tessarin_proto::engine::inbound::message::MessageProvenance carbon, std::string account);
};

// The events of consecutive outcomes reach the bus in outcome order: an outcome whose messages
// are still being enriched holds back the outcomes after it. Used on the session's thread only.
class EventPublication {
 public:
  // A place in the order, for events that come later.
  std::uint64_t reserve();
  // The events of a reserved place; they go out, with every later place already filled, once
  // every earlier place has gone.
  void fill(std::uint64_t place, std::vector<tessarin_proto::events::AppEvent> events,
            const rt::Addr<tessarin_proto::events::EventBus>& bus);

 private:
  std::uint64_t next_ = 0;
  std::uint64_t first_ = 0;
  std::map<std::uint64_t, std::optional<std::vector<tessarin_proto::events::AppEvent>>> places_;
};

namespace inbound {

// Prepares the outcome in the database (the join state of the rooms its events name) and,
// when that succeeded, executes it; otherwise drops it with a warning.
rt::Task<void> execute_inbound(XmppActor& actor,
                               tessarin_proto::engine::inbound::InboundOutcome outcome);

// Checks the link metadata of the message events: a refused one (its address not in the body, or
// not public) is removed with a warning, and so is the outcome's LinkMetadataReceived for it.
void sanitize_incoming_link_metadata(std::vector<tessarin_proto::events::AppEvent>& all);
// One event; with the (chat, message) whose metadata was refused.
std::pair<tessarin_proto::events::AppEvent, std::optional<std::pair<std::string, std::string>>>
sanitize_incoming_event(tessarin_proto::events::AppEvent event);
// Merges each attach-to message of the outcome into its target; a merged one is no message of
// its own any more (its events leave the outcome), and the merge is announced.
rt::Task<void> apply_message_attachments(tessarin_data::db::Pool pool, std::string account,
                                         rt::Addr<tessarin_proto::events::EventBus> bus,
                                         tessarin_proto::engine::inbound::InboundOutcome& outcome);
// Adds each translation to its target text message and announces it; one whose target is not
// stored is held when it arrived encrypted, else dropped. Failures are logged.
rt::Task<void> apply_translation_attachments(
    tessarin_data::db::Pool pool, std::string account,
    std::vector<tessarin_proto::engine::inbound::TranslationAttachmentRef> refs,
    rt::Addr<tessarin_proto::events::EventBus> bus, std::int64_t now);

// The file URL of the avatar of the message's sender, when it has none yet.
rt::Task<void> load_message_sender_photo(tessarin_data::db::Pool pool, std::string account,
                                         tessarin_core::models::XmppMessage& message);
// Completes the message events with what the engine cannot know (the sender's photo, the
// contact name behind an occupant id, whether a room message replies to the user; `room_nicks`
// holds the own nick in each room) and gives them back, in order. Without a database the
// events come back unchanged.
rt::Task<std::vector<tessarin_proto::events::AppEvent>> enrich_events(
    std::string account, std::unordered_map<std::string, std::string> room_nicks,
    std::vector<tessarin_proto::events::AppEvent> all);

// Publishes events now, behind the events of earlier outcomes that still wait for enrichment.
void publish_in_outcome_order(XmppActor& actor,
                              std::vector<tessarin_proto::events::AppEvent> events);

// Takes the outcome apart on the actor's turn: detached tasks for its writes, the replies it
// owes, and its events published last, in order.
void execute_inbound_with_connection_state(XmppActor& actor, const rt::Executor& executor,
                                           tessarin_proto::engine::inbound::InboundOutcome outcome,
                                           const std::unordered_set<std::string>& connected_rooms);

}  // namespace inbound

}  // namespace tessarin_session::actor
