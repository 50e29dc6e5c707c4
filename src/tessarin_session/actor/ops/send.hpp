#pragma once

// The session's side of one send: the context a send flow gets from its caller (the per-chat
// send actor or the session actor's own path), and ActorSendCtx, the session's implementation
// of the send pipeline's SendActor.
//
//   ActorSendCtx send_ctx(flow_ctx);
//   bool went_out = co_await send_ctx.send(command);

#include <map>
#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ops/encryption_seal.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::ops::send {

using tessarin_core::controller::SendMessageCommand;
using tessarin_proto::ops::send::SendOutcome;

// What one send flow is given, copied out of its caller's state.
struct SendFlowCtx {
  tessarin_proto::transport::XmppSender sender;
  // Where a command handed back goes.
  rt::Recipient<messages::RequeuePendingSend> session;
  // The bare JID of the connected account.
  std::string account;
  std::optional<omemo::ActorOmemoTransport> omemo_transport;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::optional<std::string> sm_stream_id;
  // The own nickname per room (chat JID text); empty on the send actor's path.
  std::map<std::string, std::string, std::less<>> room_nicks;
  // The session actor, through which a media send asks for its upload slot and accounts the
  // uploaded bytes; without it a media send fails as not connected.
  std::optional<rt::Addr<XmppActor>> session_actor;
};

// The OMEMO side of one send: a manager over the session's transport and the pipeline's
// context over it, made before the send and kept until it ends. None when the session had no
// transport (not connected): an encrypted chat then fails as not connected.
class SendOmemo {
 public:
  explicit SendOmemo(std::optional<omemo::ActorOmemoTransport> transport)
      : manager_(std::move(transport)) {}
  SendOmemo(const SendOmemo&) = delete;
  SendOmemo& operator=(const SendOmemo&) = delete;

  rt::Task<void> open(std::string account, rt::Addr<tessarin_proto::events::EventBus> events);
  tessarin_proto::ops::send::OmemoContext* context() { return context_ ? &*context_ : nullptr; }

 private:
  omemo::WorkOmemoManager manager_;
  std::optional<tessarin_proto::ops::encryption::ManagerOmemoContext> context_;
};

class ActorSendCtx final : public tessarin_proto::ops::send::SendActor {
 public:
  explicit ActorSendCtx(SendFlowCtx ctx) : ctx_(std::move(ctx)) {}
  ActorSendCtx(const ActorSendCtx&) = delete;
  ActorSendCtx& operator=(const ActorSendCtx&) = delete;

  // One queued command through the send pipeline (translations, build, encryption, tracked
  // stanza); the pipeline's outcome.
  rt::Task<SendOutcome> send(SendMessageCommand command);
  // A message the system composed (a caption): sent without a row of its own.
  rt::Task<SendOutcome> send_synthesized(SendMessageCommand command);

  // SendActor: the command goes back to the session actor without waiting.
  void requeue_pending_send(SendMessageCommand command) override;
  // SendActor: the media send (upload, then the message) of a claimed media command.
  rt::Task<SendOutcome> send_media(std::string own_nick, SendMessageCommand command) override;

  const SendFlowCtx& context() const { return ctx_; }
  // The send's OMEMO side, opened; the caller keeps it for the whole send.
  rt::Task<void> open_omemo(SendOmemo& omemo) const;
  // The pipeline's view of this send, borrowing this context and the OMEMO side.
  tessarin_proto::ops::send::SendContext pipeline_context(
      tessarin_proto::ops::send::OmemoContext* omemo);

 private:
  SendFlowCtx ctx_;
};

}  // namespace tessarin_session::actor::ops::send
