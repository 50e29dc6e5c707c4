#include "tessarin_session/actor/ops/send.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_queue.hpp"

namespace tessarin_session::actor::ops::send {

namespace pipeline = tessarin_proto::ops::send;

pipeline::SendContext ActorSendCtx::pipeline_context() {
  // The OMEMO side of the pipeline joins with the session's OMEMO transport; without it an
  // encrypted chat fails with "not connected; cannot encrypt" and a plaintext one goes out.
  return pipeline::SendContext{
      .sender = ctx_.sender,
      .actor = *this,
      .account = ctx_.account,
      .room_nicks = ctx_.room_nicks,
      .events = ctx_.bus,
      .sm_stream_id = ctx_.sm_stream_id,
      .omemo = nullptr,
  };
}

rt::Task<SendOutcome> ActorSendCtx::send(SendMessageCommand command) {
  const pipeline::SendContext context = pipeline_context();
  co_return co_await pipeline::send_message(context, std::move(command));
}

rt::Task<SendOutcome> ActorSendCtx::send_synthesized(SendMessageCommand command) {
  const pipeline::SendContext context = pipeline_context();
  co_return co_await pipeline::send_synthesized_message(context, std::move(command));
}

void ActorSendCtx::requeue_pending_send(SendMessageCommand command) {
  ctx_.session.do_send(messages::RequeuePendingSend{std::move(command)});
}

rt::Task<SendOutcome> ActorSendCtx::send_media(std::string, SendMessageCommand command) {
  // The upload and the media message come with the media send command. Until then the claimed
  // row goes back to the queue untouched, so that nothing is lost and nothing half sent.
  base::log::warn(pipeline::kSendLogTarget, "media send of {} is not available; left queued",
                  command.local_id.str());
  if (auto pool = co_await tessarin_data::db::open()) {
    auto requeueing = tessarin_data::db::message::update_send_status(
        *pool, ctx_.account, command.local_id.str(), tessarin_core::enums::SendStatus::Queued);
    (void)co_await std::move(requeueing);
  }
  co_return SendOutcome::Deferred;
}

}  // namespace tessarin_session::actor::ops::send
