/*
 * Turns queued commands into spawned send tasks, with the in-flight set acting as a lock on each
 * chat and a queue holding what arrives behind it. Each task works on its own copy of the
 * connection context and reports back with SendSlotDone, whose handler starts the chat's next
 * command or releases the chat. The queues and the set are changed only in the actor's handlers,
 * never by the tasks.
 */
#include "tessarin_session/actor/send_scheduler.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_session/actor/send_flows.hpp"

namespace tessarin_session::actor::send_scheduler {
namespace {

constexpr std::string_view kSchedulerLogTarget = "tessarin_session::actor::send_scheduler";

// One send of `chat` under the context it was started with; posts SendSlotDone at its end.
rt::Task<void> run_one_send(std::string chat, SendMessageCommand command, ConnCtx context,
                            rt::Recipient<messages::RequeuePendingSend> session,
                            rt::Addr<tessarin_proto::events::EventBus> bus,
                            rt::Addr<MessageSendActor> self) {
  // A command that names no account goes out under whichever account is connected. One that names
  // a different account is skipped, but its slot is still released below.
  if (!command.account.empty() && command.account != context.account) {
    base::log::warn(kSchedulerLogTarget,
                    "skipping send for {}: command account {} != connection account {}", chat,
                    command.account, context.account);
  } else {
    // A flow that throws must still free its chat.
    try {
      auto flowing = send_flows::run_send_flow(
          std::move(command), ops::send::SendFlowCtx{
                                  .sender = std::move(context.sender),
                                  .session = std::move(session),
                                  .account = std::move(context.account),
                                  .omemo_transport = std::move(context.omemo_transport),
                                  .bus = std::move(bus),
                                  .sm_stream_id = std::move(context.sm_stream_id),
                                  .session_actor = std::move(context.session_actor),
                              });
      // Awaited inside the try block, so an exception thrown while the flow runs is caught here
      // and not only one thrown while it is created.
      co_await std::move(flowing);
    } catch (const std::exception& error) {
      base::log::error(kSchedulerLogTarget, "send flow for {} failed: {}", chat, error.what());
    }
  }
  // Reached after a skipped, finished or failed send alike. Without this message the chat would
  // stay in flight and its later commands would wait behind it. The chat name is moved only here
  // because the log lines above still need it.
  self.do_send(SendSlotDone{std::move(chat)});
}

}  // namespace

MessageSendActor::MessageSendActor(rt::Recipient<messages::RequeuePendingSend> session,
                                   rt::Addr<tessarin_proto::events::EventBus> bus)
    : session_(std::move(session)), bus_(std::move(bus)) {}

void MessageSendActor::hand_back(SendMessageCommand command) const {
  session_.do_send(messages::RequeuePendingSend{std::move(command)});
}

void MessageSendActor::spawn_one(Context& ctx, const std::string& chat,
                                 SendMessageCommand command) {
  // Both callers make sure of a context first; the command is not handed back from here.
  if (!context_) return;
  queue_.in_flight.insert(chat);
  // The context is copied into the task, so replacing or clearing it later does not change a send
  // already running.
  ctx.spawn(run_one_send(chat, std::move(command), *context_, session_, bus_, ctx.address()));
}

void MessageSendActor::handle(SetSendContext m, Context& ctx) {
  context_ = std::move(m.context);
  std::vector<std::string> idle;
  for (const auto& [chat, waiting] : queue_.queues) {
    if (!waiting.empty() && !queue_.in_flight.contains(chat)) idle.push_back(chat);
  }
  for (const std::string& chat : idle) {
    auto& waiting = queue_.queues[chat];
    SendMessageCommand next = std::move(waiting.front());
    waiting.pop_front();
    spawn_one(ctx, chat, std::move(next));
  }
}

void MessageSendActor::handle(ClearSendContext, Context&) {
  context_.reset();
  // The queues are taken out whole, leaving an empty map. If "loc" is running and "t2" waits, "t2"
  // goes back to the session while the chat stays marked, so a "t3" enqueued under a new context
  // waits for "loc" to end.
  auto queues = std::exchange(queue_.queues, {});
  for (auto& [chat, waiting] : queues) {
    for (auto& command : waiting) hand_back(std::move(command));
  }
  // Chats whose task still runs stay in flight until its SendSlotDone, so that a new context
  // cannot start a second flow of the chat beside it.
}

void MessageSendActor::handle(EnqueueSend m, Context& ctx) {
  if (!context_) {
    hand_back(std::move(m.command));
    return;
  }
  // Copied out before the command is moved, since it is the key for both the set and the queue.
  const std::string chat = m.command.chat_id.str();
  if (queue_.in_flight.contains(chat)) {
    queue_.queues[chat].push_back(std::move(m.command));
    return;
  }
  spawn_one(ctx, chat, std::move(m.command));
}

void MessageSendActor::handle(SendSlotDone m, Context& ctx) {
  auto it = queue_.queues.find(m.chat);
  if (context_ && it != queue_.queues.end() && !it->second.empty()) {
    SendMessageCommand next = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) queue_.queues.erase(it);
    // The chat is never taken out of the in-flight set between two sends, so a command arriving
    // now joins the queue instead of overtaking. With a2 and a3 waiting when a1 ends, a2 starts
    // and a3 stays queued.
    ctx.spawn(run_one_send(m.chat, std::move(next), *context_, session_, bus_, ctx.address()));
    return;
  }
  // With nothing waiting or no context, the chat is released, and its next command under a live
  // context starts at once.
  queue_.in_flight.erase(m.chat);
  if (it == queue_.queues.end()) return;
  auto left = std::move(it->second);
  queue_.queues.erase(it);
  for (auto& command : left) hand_back(std::move(command));
}

}  // namespace tessarin_session::actor::send_scheduler
