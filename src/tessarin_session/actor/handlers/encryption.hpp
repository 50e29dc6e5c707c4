#pragma once

// The OMEMO repairs of one contact the user asks for (sessions for missing fingerprints,
// device lists refreshed, OMEMO 2 sessions built anew) and the chat encryption commands: the status
// of a chat, the mode the user (or a negotiation) sets, the automatic choice from the peers'
// devices (retried every 10 s while offline, one retry per chat at a time) and the check when a
// chat opens; the stanza session negotiations of chat modes with contacts' clients.

#include <set>
#include <string>
#include <unordered_map>

#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_session/actor/messages/account_services.hpp"
#include "tessarin_session/actor/messages/inbound_requests.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::handlers {

class Encryption {
 public:
  rt::Task<tessarin_core::models::EncryptionInfo> handle(messages::GetChatEncryptionInfo m,
                                                         ActorContext& ctx);
  rt::Task<tessarin_core::models::EncryptionInfo> handle(messages::SetChatEncryptionMode m,
                                                         ActorContext& ctx);
  rt::Task<tessarin_core::models::EncryptionInfo> handle(messages::AutoDetectChatEncryption m,
                                                         ActorContext& ctx);
  rt::Task<void> handle(messages::AutoDetectEncryptionOnOpen m, ActorContext& ctx);
  void handle(messages::NegotiateSsn m, ActorContext& ctx);
  rt::Task<void> handle(messages::ReceiveSsnReply m, ActorContext& ctx);
  rt::Task<void> handle(messages::AnswerSsn m, ActorContext& ctx);

  rt::Task<base::Result<void>> handle(messages::RetryOmemoFingerprint m, ActorContext& ctx);
  rt::Task<base::Result<void>> handle(messages::RefreshOmemoDevices m, ActorContext& ctx);
  rt::Task<base::Result<void>> handle(messages::ResetOmemo2Sessions m, ActorContext& ctx);

  // Chats whose automatic choice waits for a session.
  std::set<std::string> autodetect_retries;
  // The running negotiation with each peer (bare JID text), while it runs.
  std::unordered_map<std::string, rt::AbortHandle> ssn_negotiations;

 private:
  XmppActor& self();
};

}  // namespace tessarin_session::actor::handlers
