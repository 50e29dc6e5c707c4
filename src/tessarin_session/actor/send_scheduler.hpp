#pragma once

// The per-chat send actor (MessageSendActor): one send at a time in each chat, in the order
// the commands arrived, and the chats side by side. It sends only while it holds the live
// connection's context (ConnCtx); without one every command goes back to the session actor
// (RequeuePendingSend), which keeps it only while its row is Pending.
//
//   auto sends = rt::start<MessageSendActor>(system, session.recipient<RequeuePendingSend>(), bus);
//   session.do_send(SetSendActor{SendActorLink::of(sends)});
//
// A chat stays in flight from the start of its send task until that task's SendSlotDone has
// been handled, also across ClearSendContext: a new context starts no second flow of a chat
// whose task from the old context still runs.

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "rt/actor.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::send_scheduler {

using tessarin_core::controller::SendMessageCommand;

// What a send needs of the live connection.
struct ConnCtx {
  // The bare JID of the connected account.
  std::string account;
  // How the OMEMO engine reaches the network for the account; none when unavailable.
  std::optional<omemo::ActorOmemoTransport> omemo_transport;
  // The stream-management id of the live stream; none without stream management.
  std::optional<std::string> sm_stream_id;
  tessarin_proto::transport::XmppSender sender;
  // The session actor, for the IQs and accounting of media sends.
  std::optional<rt::Addr<XmppActor>> session_actor;
};

// The session came online: sends may start.
struct SetSendContext {
  ConnCtx context;
};

// The connection ended: every waiting command goes back to the session actor.
struct ClearSendContext {};

// One command ready to go.
struct EnqueueSend {
  SendMessageCommand command;
};

// The send task of the chat (its text form) has ended.
struct SendSlotDone {
  std::string chat;
};

// The send actor as the session actor sees it.
struct SendActorLink {
  rt::Recipient<SetSendContext> set_context;
  rt::Recipient<ClearSendContext> clear_context;
  rt::Recipient<EnqueueSend> enqueue;

  template <class A>
  static SendActorLink of(const rt::Addr<A>& actor) {
    return SendActorLink{rt::Recipient<SetSendContext>(actor),
                         rt::Recipient<ClearSendContext>(actor), rt::Recipient<EnqueueSend>(actor)};
  }
};

// The waiting commands per chat and the chats whose send task runs.
struct SendQueue {
  std::map<std::string, std::deque<SendMessageCommand>> queues;
  std::set<std::string> in_flight;
};

class MessageSendActor : public rt::Actor<MessageSendActor> {
 public:
  MessageSendActor(rt::Recipient<messages::RequeuePendingSend> session,
                   rt::Addr<tessarin_proto::events::EventBus> bus);

  void handle(SetSendContext m, Context& ctx);
  void handle(ClearSendContext m, Context& ctx);
  void handle(EnqueueSend m, Context& ctx);
  void handle(SendSlotDone m, Context& ctx);

  // For tests, on the actor's thread.
  const SendQueue& send_queue() const { return queue_; }
  bool has_context() const { return context_.has_value(); }

 private:
  // Starts the send task of `chat` with `command`; the chat is in flight until its
  // SendSlotDone.
  void spawn_one(Context& ctx, const std::string& chat, SendMessageCommand command);
  void hand_back(SendMessageCommand command) const;

  std::optional<ConnCtx> context_;
  SendQueue queue_;
  rt::Recipient<messages::RequeuePendingSend> session_;
  rt::Addr<tessarin_proto::events::EventBus> bus_;
};

}  // namespace tessarin_session::actor::send_scheduler
