// In-band registration: the registration task runs on its own short-lived stream; the session
// only starts it, hands it the user's answer, cancels it and turns its outcome into events.
// No account session is needed.

#include <utility>

#include "base/log.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/registration_task.hpp"
#include "tessarin_session/actor/handlers/services.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using tessarin_proto::events::PublishEvent;
using tessarin_proto::registration::IbrSubmission;
using tessarin_proto::registration::IbrTaskResult;

constexpr std::string_view kIbrLogTarget = "tessarin_session::actor::handlers";

// Waits for the registration task and publishes its outcome: at most one event.
rt::Task<void> watch_ibr_task(rt::JoinHandle<IbrTaskResult> task,
                              rt::Addr<tessarin_proto::events::EventBus> bus) {
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    base::log::error(kIbrLogTarget, "IBR task error: {}", joined.error().message());
    bus.do_send(PublishEvent::from(
        tessarin_proto::events::RegistrationFailed{"Registration failed unexpectedly"}));
    co_return;
  }
  if (auto* succeeded = std::get_if<IbrTaskResult::Succeeded>(&joined->value)) {
    base::log::info(kIbrLogTarget, "IBR succeeded for {}", succeeded->jid);
    bus.do_send(PublishEvent::from(tessarin_proto::events::RegistrationSucceeded{
        std::move(succeeded->jid), std::move(succeeded->password)}));
  } else if (auto* failed = std::get_if<IbrTaskResult::Failed>(&joined->value)) {
    base::log::warn(kIbrLogTarget, "IBR failed: {}", failed->message);
    bus.do_send(PublishEvent::from(tessarin_proto::events::RegistrationFailed{failed->message}));
  } else if (std::holds_alternative<IbrTaskResult::NotSupported>(joined->value)) {
    base::log::info(kIbrLogTarget, "IBR not supported by server");
    bus.do_send(PublishEvent::from(tessarin_proto::events::RegistrationNotSupported{}));
  } else {
    base::log::debug(kIbrLogTarget, "IBR cancelled by user");
  }
}

}  // namespace

void Services::handle(messages::StartIbrFlow m, ActorContext& ctx) {
  XmppActor& actor = self();
  base::log::debug(kIbrLogTarget, "starting IBR flow for server: {}", m.server);
  // A task that still waits for an answer sees its queue closed.
  ibr_tx.reset();
  auto [submissions_tx, submissions] = rt::mpsc::unbounded_channel<IbrSubmission>();
  ibr_tx = std::move(submissions_tx);
  rt::JoinHandle<IbrTaskResult> task = rt::spawn(
      ctx.executor(),
      tessarin_proto::registration::run_ibr_session(
          std::move(m.server), actor.bus, std::move(submissions),
          actor.server.for_method(tessarin_proto::managed_client::ConnectionMethod::StartTls)));
  (void)ctx.spawn(watch_ibr_task(std::move(task), actor.bus));
}

void Services::handle(messages::SubmitIbrForm m, ActorContext&) {
  base::log::debug(kIbrLogTarget, "submitting IBR form with {} fields", m.fields.size());
  if (!ibr_tx) {
    base::log::warn(kIbrLogTarget, "received IBR form submission but no active IBR session");
    return;
  }
  // The warning names the error only: the values hold the password.
  if (auto sent = ibr_tx->send(IbrSubmission{std::move(m.fields)}); !sent) {
    base::log::warn(kIbrLogTarget, "failed to send IBR submission: {}", sent.error().to_string());
  }
}

void Services::handle(messages::CancelIbrFlow, ActorContext&) {
  base::log::debug(kIbrLogTarget, "cancelling IBR flow");
  ibr_tx.reset();
}

}  // namespace tessarin_session::actor::handlers
