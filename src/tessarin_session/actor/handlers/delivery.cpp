// Delivery tracking: each tracked send from the moment the owner task wrote it (or could not)
// until its row is sent, put back for another attempt, failed, or left waiting for the room's
// reflection. Acknowledgements of stream management are applied by ApplySmAck.

#include <chrono>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/handlers/outbound.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using namespace std::chrono_literals;
using tessarin_core::controller::SendMessageCommand;
using tessarin_proto::events::PublishEvent;
namespace message = tessarin_data::db::message;

constexpr std::string_view kDeliveryLogTarget = "tessarin_session::actor::handlers";
// How long a group send written without stream management may wait for its reflection.
constexpr auto kGroupConfirmWindow = 20s;

void publish_failed(const rt::Addr<tessarin_proto::events::EventBus>& bus,
                    const SendMessageCommand& command, std::string text) {
  bus.do_send(PublishEvent::from(tessarin_proto::events::MessageSendFailed{
      .review_devices = false,
      .chat_id = command.chat_id.str(),
      .message = std::move(text),
      .restore_text = std::string(command.content.text())}));
}

rt::Task<void> check_group_send_later(SendMessageCommand command, std::string account,
                                      rt::Addr<XmppActor> actor) {
  co_await rt::sleep(kGroupConfirmWindow);
  actor.do_send(messages::CheckPendingGroupSend{std::move(command), std::move(account)});
}

rt::Task<void> check_pending_group_send(SendMessageCommand command, std::string account,
                                        std::optional<rt::Addr<XmppActor>> actor) {
  const std::string id = command.local_id.str();
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  auto requeueing = message::requeue_if_pending(*pool, account, id);
  auto changed = co_await std::move(requeueing);
  if (!changed || !*changed) co_return;
  const std::string chat = command.chat_id.str();
  if (actor) actor->do_send(messages::RecoverPendingGroupSend{std::move(command)});
  base::log::warn(kDeliveryLogTarget, "group send confirm timeout chat={} temp_id={} account={}",
                  chat, id, account);
}

}  // namespace

rt::Task<void> Outbound::handle(messages::OutboundStanzaSequenced m, ActorContext&) {
  const std::string id = m.tracked.command.local_id.str();
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kDeliveryLogTarget, "recording send position for {}: db open failed", id);
    co_return;
  }
  auto recording = pool->run([&](SQLite::Database& db) -> base::Result<bool> {
    return message::set_sm_seq(db, m.tracked.account, id, m.position.stream_id, m.position.seq);
  });
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    base::log::warn(kDeliveryLogTarget, "recording send position for {} failed: {}", id,
                    recorded.error().to_string());
    co_return;
  }
  // The acknowledgement comes on another road than the position: one that was applied before
  // the position was recorded passed this send by, so the send is confirmed here.
  XmppActor& actor = self();
  if (auto h = actor.sm_acked_through(m.position)) {
    auto confirming =
        actor.confirm_sm_acked(std::move(m.tracked.account), std::move(m.position.stream_id), *h);
    co_await std::move(confirming);
  }
}

rt::Task<void> Outbound::handle(messages::OutboundTransportSent m, ActorContext& ctx) {
  XmppActor& actor = self();
  SendMessageCommand& command = m.tracked.command;
  if (command.is_group) {
    // Only the room's reflection confirms a group send.
    if (actor.self_addr) {
      rt::spawn_detached(ctx.executor(),
                         check_group_send_later(std::move(command), std::move(m.tracked.account),
                                                *actor.self_addr));
    }
    co_return;
  }
  const rt::Addr<tessarin_proto::events::EventBus> bus = actor.bus;
  const std::string id = command.local_id.str();
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kDeliveryLogTarget, "confirming send {}: db open failed: {}", id,
                    pool.error().to_string());
    co_return;
  }
  auto confirming = pool->run([&](SQLite::Database& db) -> base::Result<bool> {
    return message::confirm_written(db, m.tracked.account, id);
  });
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    base::log::warn(kDeliveryLogTarget, "confirming send {} failed: {}", id,
                    confirmed.error().to_string());
    co_return;
  }
  // A row that was not Pending any more was confirmed, or put back, by another path, which
  // told of it.
  if (!*confirmed) co_return;
  tessarin_proto::events::publish_receipt(
      bus, {.chat_id = command.chat_id,
            .message_id = id,
            .read_receipt = tessarin_core::enums::ReadReceipt::Sent});
}

rt::Task<void> Outbound::handle(messages::OutboundTransportFailed m, ActorContext&) {
  SendMessageCommand& command = m.tracked.command;
  const std::string id = command.local_id.str();
  base::log::warn(kDeliveryLogTarget, "outbound transport failed chat={} temp_id={} err={}",
                  command.chat_id.str(), id, m.error);
  const rt::Addr<tessarin_proto::events::EventBus> bus = self().bus;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  if (m.too_large) {
    // No later attempt can succeed: the send fails now instead of being retried.
    auto failing = pool->run([&](SQLite::Database& db) -> base::Result<bool> {
      return message::fail_if_pending(db, m.tracked.account, id);
    });
    auto failed = co_await std::move(failing);
    if (failed && *failed) {
      publish_failed(bus, command, "The message is too large for the server, so it was not sent");
    }
    co_return;
  }
  // The put-back counts as an attempt, so that the back-off and the attempt limit hold for
  // writes that keep failing.
  auto bouncing =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<message::BouncedSend>> {
        return message::bounce_send(db, m.tracked.account, id, id, tessarin_core::time::now_unix());
      });
  auto bounced = co_await std::move(bouncing);
  if (!bounced || bounced->empty()) co_return;
  if (bounced->front().send_status == tessarin_core::enums::SendStatus::Failed) {
    publish_failed(bus, command, "The message could not be sent: " + m.error);
    co_return;
  }
  self().send_queues.pending_sends.push_back(std::move(command));
}

void Outbound::handle(messages::CheckPendingGroupSend m, ActorContext& ctx) {
  rt::spawn_detached(
      ctx.executor(),
      check_pending_group_send(std::move(m.command), std::move(m.account), self().self_addr));
}

}  // namespace tessarin_session::actor::handlers
