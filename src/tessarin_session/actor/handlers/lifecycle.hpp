#pragma once

// The session's own handlers: stream events of the owner task, reconnecting, acknowledgements,
// the resume replay, account commands, suspend and resume, status and the setters of shared
// objects.

#include <string>

#include "rt/task.hpp"
#include "tessarin_session/actor/messages/lifecycle.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::handlers {

class Lifecycle {
 public:
  // Stream events (handlers/lifecycle_online.cpp).
  rt::Task<void> handle(messages::XmppInboundEvent m, ActorContext& ctx);
  rt::Task<void> handle(messages::ApplySmAck m, ActorContext& ctx);
  void handle(messages::ResumeReplaySeeded m, ActorContext& ctx);
  void handle(messages::ResumeReplayRequestFailed m, ActorContext& ctx);

  // Reconnecting (handlers/lifecycle.cpp).
  void handle(messages::PoisonConnection m, ActorContext& ctx);
  void handle(messages::NoteConnectionHealthy m, ActorContext& ctx);

  // Fields set or read by the other subsystems (handlers/lifecycle.cpp).
  void handle(messages::HydrateSelfPresence m, ActorContext& ctx);
  void handle(messages::MucBootstrapComplete m, ActorContext& ctx);
  bool handle(messages::MamSessionStillCurrent m, ActorContext& ctx);
  void handle(messages::NoteOwnCorrectionEcho m, ActorContext& ctx);
  void handle(messages::SetSmCell m, ActorContext& ctx);
  void handle(messages::SetRegistrySmCell m, ActorContext& ctx);
  void handle(messages::SetDataUsageActor m, ActorContext& ctx);
  void handle(messages::SetSendActor m, ActorContext& ctx);
  rt::Task<messages::SessionStatus> handle(messages::GetSessionStatus m, ActorContext& ctx);

  // Accounts (handlers/lifecycle_accounts.cpp).
  rt::Task<messages::AccountListPayload> handle(messages::ListAccounts m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::LoginProfile m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::ForgetSavedProfile m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::ConnectAccount m, ActorContext& ctx);
  messages::SimpleResponse handle(messages::StartStoredConnection m, ActorContext& ctx);

  // Suspend and resume (handlers/lifecycle_suspend.cpp).
  rt::Task<void> handle(messages::SuspendDisconnect m, ActorContext& ctx);
  void handle(messages::SuspendReconnect m, ActorContext& ctx);
  void handle(messages::ResumeProbeFinished m, ActorContext& ctx);
  void handle(messages::SuspendPersistSm m, ActorContext& ctx);
  void handle(messages::PrimePushSession m, ActorContext& ctx);

 private:
  XmppActor& self();
};

// Puts the account's sends that were being encrypted when the session went away back in the
// queue (handlers/lifecycle_suspend.cpp); nothing for an empty account.
rt::Task<void> requeue_interrupted_encryption(std::string account);

}  // namespace tessarin_session::actor::handlers
