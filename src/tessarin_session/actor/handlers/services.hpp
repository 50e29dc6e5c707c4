#pragma once

// The session's services to the application: shutdown and database close
// (handlers/shutdown.cpp), account removal on the device and on the server
// (handlers/account_removal.cpp), in-band registration (handlers/registration.cpp), the HTTP
// traffic report (handlers/shutdown.cpp) and the upload service's discovery
// (handlers/upload_service.cpp).

#include <optional>

#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/registration.hpp"
#include "tessarin_session/actor/messages/services.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::handlers {

class Services {
 public:
  rt::Task<void> handle(messages::FlushAndShutdown m, ActorContext& ctx);
  rt::Task<void> handle(messages::CloseDatabase m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::DisconnectAndShutdown m, ActorContext& ctx);

  rt::Task<messages::SimpleResponse> handle(messages::RemoveAccount m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::DeleteServerAccount m, ActorContext& ctx);

  void handle(messages::StartIbrFlow m, ActorContext& ctx);
  void handle(messages::SubmitIbrForm m, ActorContext& ctx);
  void handle(messages::CancelIbrFlow m, ActorContext& ctx);

  void handle(messages::RecordHttpTransfer m, ActorContext& ctx);

  rt::Task<messages::DiscoverHttpUploadService::Reply> handle(messages::DiscoverHttpUploadService m,
                                                              ActorContext& ctx);

  // The answers of the registration in progress; present while its task may still want one.
  std::optional<rt::mpsc::UnboundedSender<tessarin_proto::registration::IbrSubmission>> ibr_tx;

 private:
  XmppActor& self();
};

}  // namespace tessarin_session::actor::handlers
