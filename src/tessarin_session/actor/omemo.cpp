#include "tessarin_session/actor/omemo.hpp"

namespace tessarin_session::actor::omemo {

rt::Task<void> run_decrypt_worker(rt::mpsc::Receiver<OmemoDecryptJob> jobs) {
  while (auto job = co_await jobs.receive()) {
  }
}

void run_omemo_lifecycle(XmppActor&, ActorContext&, const std::string&) {}

}  // namespace tessarin_session::actor::omemo
