#pragma once

// Storing what live stanzas brought: each received message once, an own message's echo as the
// confirmation of its row, the chat row, the reply read state and the items held for the
// message; corrections of earlier messages. The tasks run detached on the session's thread,
// beside the publication of the stanza's events, and log their own failures.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/executor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_session::actor::persist {

using tessarin_core::models::XmppMessage;

// The context of one persistence task, built once its pool is open.
struct PersistCtx {
  tessarin_data::db::Pool pool;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::string account;

  // Every step for one received message; failures are logged, never returned.
  rt::Task<void> persist_one_live_message(XmppMessage message, bool bump_unread) const;
  // Whether an own outgoing row matched the echo and was confirmed (its receipt and, for a
  // room, its delivery published, then the items held for it applied).
  rt::Task<bool> confirm_outgoing_live_message(const XmppMessage& message, std::string_view label,
                                               bool log_miss) const;
  rt::Task<void> record_sender_language(const XmppMessage& message) const;
  rt::Task<void> advance_range_head(const XmppMessage& message) const;
  rt::Task<void> record_inserted_live_message(const XmppMessage& message, bool bump_unread) const;
  rt::Task<void> record_existing_live_message(const XmppMessage& message, bool may_be_echo) const;
  rt::Task<void> flush_pending_read_markers(std::string_view label,
                                            const XmppMessage& message) const;
  rt::Task<void> flush_pending_supersessions(std::string_view label,
                                             const XmppMessage& message) const;
  // Moves the chat's read boundary to the marked message (or holds the marker until it is
  // stored) and publishes the messages it made read and the chat's unread count. `source`
  // names where the boundary came from in the log lines.
  rt::Task<void> apply_displayed_boundary(std::string chat, std::string marker_id,
                                          std::string_view source) const;
};

// One received message to store, and whether it may count as unread.
using LiveMessage = std::pair<XmppMessage, bool>;

// The messages and corrections that an outcome's events ask to store: live MessageReceived and
// NotificationMessage messages (unread unless outgoing), and MessageContentUpdated messages
// with an id.
struct LiveWrites {
  std::vector<LiveMessage> messages;
  std::vector<XmppMessage> corrections;
};
LiveWrites select_live_writes(const std::vector<tessarin_proto::events::AppEvent>& events);

// The two tasks: the messages in order, each to its end before the next; the corrections in
// order. Each opens the write pool and ends at once when it cannot.
rt::Task<void> persist_messages_task(std::string account,
                                     rt::Addr<tessarin_proto::events::EventBus> bus,
                                     std::vector<LiveMessage> messages);
// A correction is announced once the store took it: one refused (another author's message) is
// never shown. One whose target is not stored is held for it.
rt::Task<void> persist_corrections_task(std::string account,
                                        rt::Addr<tessarin_proto::events::EventBus> bus,
                                        std::vector<XmppMessage> corrections);

// The tasks of receipts, markers and boundaries, one per entry. A delivery receipt confirms
// only an own message of the chat it came from, and only rows it raised are published.
rt::Task<void> persist_delivery_receipt(std::string account,
                                        rt::Addr<tessarin_proto::events::EventBus> bus,
                                        tessarin_proto::engine::inbound::ReceiptRef receipt);
rt::Task<void> persist_read_marker(std::string account,
                                   rt::Addr<tessarin_proto::events::EventBus> bus,
                                   tessarin_proto::engine::inbound::ReadMarkerRef marker);
rt::Task<void> persist_displayed_boundary(
    std::string account, rt::Addr<tessarin_proto::events::EventBus> bus,
    tessarin_proto::engine::inbound::DisplayedBoundaryRef boundary);

// A reaction replaces its author's emojis on the target and, from someone else, reads the chat
// up to the target; the target's reactions are published after.
rt::Task<void> persist_reaction_update(tessarin_proto::engine::inbound::ReactionRef reaction,
                                       std::string account,
                                       rt::Addr<tessarin_proto::events::EventBus> bus);
// A retraction is held, then applied at once when its target is stored and the author check
// passes.
rt::Task<void> persist_retraction_update(tessarin_proto::engine::inbound::RetractionRef retraction,
                                         std::string account,
                                         rt::Addr<tessarin_proto::events::EventBus> bus);

// Starts the tasks an outcome's events need, detached on `executor`; returns at once.
void persist_live_messages(rt::Executor executor, std::string account,
                           rt::Addr<tessarin_proto::events::EventBus> bus,
                           const std::vector<tessarin_proto::events::AppEvent>& events);

}  // namespace tessarin_session::actor::persist
