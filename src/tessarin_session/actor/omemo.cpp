#include "tessarin_session/actor/omemo.hpp"

#include <utility>

#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::omemo {

std::optional<ActorOmemoTransport> omemo_transport(const XmppActor& actor) {
  if (!actor.omemo.decryptor) return std::nullopt;
  std::string account = actor.current_own_bare();
  if (account.empty()) return std::nullopt;
  return ActorOmemoTransport{actor.omemo.decryptor, std::move(account)};
}

rt::Task<void> run_decrypt_worker(rt::mpsc::Receiver<OmemoDecryptJob> jobs) {
  while (auto job = co_await jobs.receive()) {
    std::shared_ptr<InboundDecryptor> decryptor = job->transport.decryptor;
    if (!decryptor) continue;
    auto decrypting = decryptor->decrypt_inbound_message(std::move(*job));
    co_await std::move(decrypting);
  }
}

void run_omemo_lifecycle(XmppActor&, ActorContext&, const std::string&) {}

}  // namespace tessarin_session::actor::omemo
