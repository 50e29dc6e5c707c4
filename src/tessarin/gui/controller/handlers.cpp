/*
 * Carries sign-in, account, suspend and xmpp: link requests from the GUI's model actor to the
 * command actor and writes the outcome back into the controller. A handler that waits for an
 * answer enters with_model to copy out the command address and update the display, leaves it to
 * send and co_await, then enters with_model again to apply the answer. The controller reference is
 * not kept across the wait, because the controller may be gone when the answer comes; the answer
 * is still returned to the sender then. Forget, suspend and resume send without waiting, and the
 * own language goes to the live session instead of the command actor.
 */
#include "tessarin/gui/controller/handlers.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin::gui::controller {

namespace {

namespace msg = tessarin_app::commands::messages;
using tessarin::actor::CommandAddr;
using tessarin_core::controller::SimpleResponse;

// Serves the progress lines only; the setters and signals get the JID as it came in the message.
QString controller_display_form(const std::string& jid) {
  return QString::fromStdString(tessarin::gui::display_jid(jid));
}

// The command actor's address when the controller is alive; none (and the actor stopping)
// when it is gone, or when it has no command actor.
std::optional<CommandAddr> controller_command_actor(Handlers::Actor& actor, Handlers::Context& ctx,
                                                    bool& alive) {
  std::optional<CommandAddr> command;
  // Separates the two empty results: false means the controller is gone, true with no address
  // means it exists but has no command actor. The address is copied, so it stays usable after the
  // closure ends.
  alive =
      actor.with_model(ctx, [&](TessarinController& model) { command = model.command_actor(); });
  return command;
}

// Forwards a roster action and reports its outcome with the action's code.
template <class M>
rt::Task<SimpleResponse> route_xmpp_uri_action_result(Handlers::Actor& actor, M message,
                                                      Handlers::Context& ctx,
                                                      tessarin_core::enums::XmppUriAction action) {
  bool alive = false;
  std::optional<CommandAddr> command = controller_command_actor(actor, ctx, alive);
  // Taken now because the message is moved into the send below, while both signals still need the
  // JID.
  QString jid = QString::fromStdString(message.jid);
  if (!command) {
    SimpleResponse unavailable = SimpleResponse::failure("XMPP connection is unavailable");
    // A live controller without a command actor still gets its signal, so whoever waits for
    // xmppUriActionFinished hears of the failure. With the controller gone there is nothing to
    // emit from.
    if (alive) {
      actor.with_model(ctx, [&](TessarinController& model) {
        emit model.xmppUriActionFinished(static_cast<int>(action), jid, false,
                                         QString::fromStdString(unavailable.message));
      });
    }
    co_return unavailable;
  }
  auto asking = command->send(std::move(message));
  auto reply = co_await std::move(asking);
  // Failure has two layers: an empty reply means the message was not delivered or answered, while
  // a delivered reply may itself carry success == false. Both end up as one SimpleResponse, so the
  // signal and the sender see the same outcome.
  SimpleResponse answer =
      reply ? std::move(*reply)
            : SimpleResponse::failure("command actor mailbox failed: " + reply.error().to_string());
  actor.with_model(ctx, [&](TessarinController& model) {
    emit model.xmppUriActionFinished(static_cast<int>(action), jid, answer.success,
                                     QString::fromStdString(answer.message));
  });
  co_return answer;
}

}  // namespace

// Not a coroutine itself: it hands back the helper's task. The message is moved into that task's
// own parameter, but actor and ctx are passed on as references and must outlive it.
rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::AddRosterContactRequested message,
                                          Context& ctx) {
  return route_xmpp_uri_action_result(actor, std::move(message), ctx,
                                      tessarin_core::enums::XmppUriAction::Roster);
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor,
                                          msg::SubscribePresenceFromUriRequested message,
                                          Context& ctx) {
  return route_xmpp_uri_action_result(actor, std::move(message), ctx,
                                      tessarin_core::enums::XmppUriAction::Subscribe);
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::UnsubscribePresenceRequested message,
                                          Context& ctx) {
  return route_xmpp_uri_action_result(actor, std::move(message), ctx,
                                      tessarin_core::enums::XmppUriAction::Unsubscribe);
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::RemoveRosterContactRequested message,
                                          Context& ctx) {
  return route_xmpp_uri_action_result(actor, std::move(message), ctx,
                                      tessarin_core::enums::XmppUriAction::Remove);
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::ConnectXmppProfileRequested message,
                                          Context& ctx) {
  bool alive = false;
  std::optional<CommandAddr> command = controller_command_actor(actor, ctx, alive);
  // Returns before any progress line or JID change, so the controller is left as it was.
  if (!command) co_return SimpleResponse::failure(std::string(kCommandActorUnavailable));
  actor.with_model(ctx, [&](TessarinController& model) {
    model.emit_progress_line(QStringLiteral("Starting XMPP login"), 0);
    QString jid = QString::fromStdString(message.jid);
    // An empty JID keeps the present own JID, and an equal one is not set again. This closure has
    // to run before the send, which moves the message away.
    if (!jid.isEmpty() && jid != model.ownJid()) model.set_own_jid(jid);
  });
  auto asking = command->send(std::move(message));
  auto reply = co_await std::move(asking);
  SimpleResponse answer =
      reply ? std::move(*reply)
            : SimpleResponse::failure("mailbox error: " + reply.error().to_string());
  // Success and failure take the same path here; update_connect_profile_result tells them apart
  // from the answer.
  actor.with_model(ctx,
                   [&](TessarinController& model) { model.update_connect_profile_result(answer); });
  co_return answer;
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::ConnectAccountRequested message,
                                          Context& ctx) {
  bool alive = false;
  std::optional<CommandAddr> command = controller_command_actor(actor, ctx, alive);
  if (!command) co_return SimpleResponse::failure("");
  // The field named unused is the fallback: with jid "" and unused "x" the target is "x", with jid
  // "y" it is "y".
  std::string target = message.jid.empty() ? message.unused : message.jid;
  actor.with_model(ctx, [&](TessarinController& model) {
    model.set_has_saved_account(true);
    model.emit_progress_line("Connecting as " + controller_display_form(target) + "...", 0);
    QString jid = QString::fromStdString(target);
    if (jid != model.ownJid()) model.set_own_jid(jid);
  });
  // Rebuilt so that jid holds the resolved target, whichever field it came from.
  msg::ConnectAccountRequested forwarded{.jid = target, .unused = message.unused};
  auto asking = command->send(std::move(forwarded));
  auto reply = co_await std::move(asking);
  SimpleResponse answer = reply ? std::move(*reply) : SimpleResponse::failure("");
  // Only a failure is applied here; after a success this handler changes nothing more in the
  // controller.
  if (!answer.success) {
    actor.with_model(ctx, [&](TessarinController& model) {
      QString text = QString::fromStdString(answer.message);
      model.set_pending_connect_jid("");
      model.set_auth_error(text);
      model.emit_progress_line(text, 1);
    });
  }
  co_return answer;
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::SwitchAccountRequested message,
                                          Context& ctx) {
  bool alive = false;
  std::optional<CommandAddr> command = controller_command_actor(actor, ctx, alive);
  if (!command) co_return SimpleResponse::failure("");
  // Copied because the message is moved into the send, and the closure after the wait needs the
  // name again.
  std::string profile = message.jid;
  actor.with_model(ctx, [&](TessarinController& model) {
    // Happens before the outcome is known; this handler sets a current account again only when the
    // switch succeeds.
    model.clear_current_account();
    model.emit_progress_line("Connecting as " + controller_display_form(profile) + "...", 0);
  });
  auto asking = command->send(std::move(message));
  auto reply = co_await std::move(asking);
  SimpleResponse answer = reply ? std::move(*reply) : SimpleResponse::failure("");
  actor.with_model(ctx, [&](TessarinController& model) {
    // Reset for both outcomes, whereas the connect handler above does so only after a failure.
    model.set_pending_connect_jid("");
    if (answer.success) {
      model.set_login_flow(LoginFlow::Idle);
      model.set_current_account(QString::fromStdString(profile));
    } else {
      QString text = QString::fromStdString(answer.message);
      model.fail_login_flow();
      model.set_auth_error(text);
      model.emit_progress_line(text, 1);
    }
  });
  co_return answer;
}

void Handlers::handle(Actor& actor, msg::ForgetSavedProfileRequested, Context& ctx) {
  actor.with_model(ctx, [&](TessarinController& model) {
    // The phase is read before the saved account, own JID and avatar are reset below.
    if (model.connectionPhase() == 1)
      model.set_auth_error(QStringLiteral("Login did not complete."));
    model.set_has_saved_account(false);
    model.set_own_jid(QString());
    model.set_own_avatar(QString());
    // The local reset above is done even without a command actor. The reference is used only
    // inside this closure, and no answer is awaited.
    if (const auto& command = model.command_actor()) {
      command->do_send(msg::ForgetSavedProfileRequested{});
    }
  });
}

rt::Task<SimpleResponse> Handlers::handle(Actor& actor, msg::LogoutRequested, Context& ctx) {
  std::optional<CommandAddr> command;
  // The order of the condition matters: with_model runs first and fills command, and only then is
  // command tested. The saved-account flag is therefore dropped even when there is no command
  // actor to ask.
  if (!actor.with_model(ctx,
                        [&](TessarinController& model) {
                          model.set_has_saved_account(false);
                          command = model.command_actor();
                        }) ||
      !command) {
    co_return SimpleResponse::failure("");
  }
  auto asking = command->send(msg::LogoutRequested{});
  auto reply = co_await std::move(asking);
  SimpleResponse answer = reply ? std::move(*reply) : SimpleResponse::failure("");
  actor.with_model(ctx, [&](TessarinController& model) {
    if (answer.success) {
      model.set_has_saved_account(false);
    } else {
      model.set_auth_error(QStringLiteral("Failed to log out"));
    }
    // Emitted after the setters, so a directly connected slot reads the updated state. The early
    // return above does not emit it.
    emit model.logoutFinished(
        map_from_simple(answer.success, QString::fromStdString(answer.message)));
  });
  co_return answer;
}

void Handlers::handle(Actor& actor, msg::SuspendDisconnectRequested, Context& ctx) {
  base::log::info(kHandlersTarget, "Attempting disconnect on app suspend.");
  std::optional<CommandAddr> command;
  actor.with_model(ctx, [&](TessarinController& model) { command = model.command_actor(); });
  // False covers both a missing controller and a missing command actor, since either leaves the
  // optional empty.
  base::log::info(kHandlersTarget, "[Disconnect] Do we have a command actor? {}",
                  command.has_value());
  if (command) command->do_send(msg::SuspendDisconnectRequested{});
}

void Handlers::handle(Actor& actor, msg::SuspendReconnectRequested message, Context& ctx) {
  base::log::info(kHandlersTarget, "Attempting reconnect on app resume.");
  std::optional<CommandAddr> command;
  actor.with_model(ctx, [&](TessarinController& model) { command = model.command_actor(); });
  base::log::info(kHandlersTarget, "[Reconnect] Do we have a command actor? {}",
                  command.has_value());
  // The received message itself is passed on, so whatever it carries reaches the command actor;
  // nothing waits for an answer.
  if (command) command->do_send(message);
}

void Handlers::handle(Actor& actor, SetOwnLanguageRequested message, Context& ctx) {
  // The empty closure only tests whether the controller still exists; nothing is published on
  // behalf of one that is gone.
  if (!actor.with_model(ctx, [](TessarinController&) {})) return;
  // The session lookup reads a process-wide slot and the publication is handed over without
  // waiting.
  auto client = tessarin_session::session::Client::session();
  // Without a session the language is dropped, not queued for a later one.
  if (!client) {
    base::log::debug(kHandlersTarget, "own-language vCard publish skipped: {}",
                     client.error().to_string());
    return;
  }
  client->set_own_language(std::move(message.language));
}

void Handlers::handle(Actor& actor, msg::ClassifyEntityRequested message, Context& ctx) {
  actor.with_model(ctx, [&](TessarinController& model) {
    // Copied before the message is moved into post_command, because the fallback signal must name
    // the entity. When post_command accepts the message, nothing is emitted here.
    QString jid = QString::fromStdString(message.jid);
    if (!model.post_command(std::move(message)))
      emit model.entityClassified(jid, false, false, false);
  });
}

void Handlers::handle(Actor& actor, AuthProgressReady message, Context& ctx) {
  // The whole batch of events is applied in a single visit to the controller.
  actor.with_model(ctx,
                   [&](TessarinController& model) { model.update_auth_progress(message.events); });
}

}  // namespace tessarin::gui::controller
