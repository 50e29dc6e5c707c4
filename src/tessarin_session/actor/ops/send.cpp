/*
 * Connects the session to the send pipeline. Each send opens its own OMEMO side, wraps it with the
 * flow's data in a SendContext and awaits the pipeline, which calls back through SendActor to
 * requeue a command or send media.
 */
#include "tessarin_session/actor/ops/send.hpp"

#include <utility>

#include "tessarin_session/actor/handlers/media_send.hpp"

namespace tessarin_session::actor::ops::send {

namespace pipeline = tessarin_proto::ops::send;

rt::Task<void> SendOmemo::open(std::string account,
                               rt::Addr<tessarin_proto::events::EventBus> events) {
  auto opening = manager_.open(std::move(account));
  co_await std::move(opening);
  // Without a manager context_ stays empty and context() returns null, which is how the pipeline
  // learns that encryption is not available.
  if (auto* manager = manager_.get()) context_.emplace(*manager, std::move(events));
}

rt::Task<void> ActorSendCtx::open_omemo(SendOmemo& omemo) const {
  auto opening = omemo.open(ctx_.account, ctx_.bus);
  co_await std::move(opening);
}

// The result refers to this object and to omemo, so both must outlive every use of it.
pipeline::SendContext ActorSendCtx::pipeline_context(pipeline::OmemoContext* omemo) {
  // Without an OMEMO side an encrypted chat fails with "not connected; cannot encrypt" and a
  // plaintext one goes out.
  return pipeline::SendContext{
      .sender = ctx_.sender,
      .actor = *this,
      .account = ctx_.account,
      .room_nicks = ctx_.room_nicks,
      .events = ctx_.bus,
      .sm_stream_id = ctx_.sm_stream_id,
      .omemo = omemo,
  };
}

rt::Task<SendOutcome> ActorSendCtx::send(SendMessageCommand command) {
  // The OMEMO side and the context are locals of the coroutine, so they stay alive while the
  // pipeline is suspended. Opening must finish first, since context() is null until then.
  SendOmemo omemo(ctx_.omemo_transport);
  auto opening = open_omemo(omemo);
  co_await std::move(opening);
  const pipeline::SendContext context = pipeline_context(omemo.context());
  co_return co_await pipeline::send_message(context, std::move(command));
}

rt::Task<SendOutcome> ActorSendCtx::send_synthesized(SendMessageCommand command) {
  SendOmemo omemo(ctx_.omemo_transport);
  auto opening = open_omemo(omemo);
  co_await std::move(opening);
  const pipeline::SendContext context = pipeline_context(omemo.context());
  co_return co_await pipeline::send_synthesized_message(context, std::move(command));
}

void ActorSendCtx::requeue_pending_send(SendMessageCommand command) {
  ctx_.session.do_send(messages::RequeuePendingSend{std::move(command)});
}

rt::Task<SendOutcome> ActorSendCtx::send_media(std::string own_nick, SendMessageCommand command) {
  // Passes this object on, so the media flow works with the same sender, account and session as
  // the command that led to it.
  auto sending = handlers::send_media_command(*this, std::move(command), std::move(own_nick));
  co_return co_await std::move(sending);
}

}  // namespace tessarin_session::actor::ops::send
