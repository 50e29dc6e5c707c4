#pragma once

// Notices shown in a chat as pseudo-messages marked as client feedback: the process-wide
// switch that allows encryption notices, storing one notice (a repeated keyed id stores no
// second row), and the notices about new devices recorded in trust-notice batches.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/feedback.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_proto::feedback {

inline constexpr std::string_view kLogTarget = "tessarin_proto::feedback";

// Whether encryption notices may be stored and shown (initially true); switched by the
// command layer, read from every thread.
bool show_feedback_messages();
void set_show_feedback_messages(bool show);

// The message row of a notice: its id as uid, its text as body, its kind, severity and target.
tessarin_core::models::XmppMessage feedback_message(const tessarin_core::models::ClientFeedback& n);

// Stores the notice in its chat and, when a new row was written, publishes MessageReceived
// (when a bus is given). Whether a row was written; a repeated id writes none.
rt::Task<base::Result<bool>> persist_client_feedback(
    tessarin_data::db::Pool pool, std::string account, tessarin_core::models::ClientFeedback notice,
    std::optional<rt::Addr<events::EventBus>> events);

// Turns every unacknowledged trust-notice batch of the store's account and namespace into a
// notice in the chat of the batch's contact (its one-to-one chat, else the first room it is a
// member of), then acknowledges the batch. Fails only when the batches cannot be loaded;
// `named_jid` names the run in the log.
rt::Task<base::Result<void>> persist_pending_trust_notices(
    const tessarin_crypto::omemo::store::SignalStore& store, std::string named_jid,
    tessarin_data::db::Pool pool, std::optional<rt::Addr<events::EventBus>> events);

}  // namespace tessarin_proto::feedback
