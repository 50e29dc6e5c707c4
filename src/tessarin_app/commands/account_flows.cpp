/*
 * Runs signing out, signing in and switching accounts as sequences of session requests and bus
 * events. The answer to a request does not end a step: logout also waits for the connection to be
 * reported down, and login for it to be reported up or failed, each up to a deadline. Switching
 * runs a logout for the current account and then a login for the target, over the same session
 * link and bus.
 */
#include "tessarin_app/commands/account_flows.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_data/profiles.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/sm.hpp"

namespace tessarin_app::commands::account_flows {

namespace {

namespace events = tessarin_proto::events;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::controller::SimpleResponse;

// "me@x/phone" gives "me@x". Without a slash `find` returns npos and the whole text is kept.
std::string_view bare_of(std::string_view jid) {
  return jid.substr(0, jid.find('/'));
}

}  // namespace

void announce_empty_chat_list(const rt::Addr<events::EventBus>& bus) {
  bus.do_send(events::PublishEvent::from(events::ChatListReset{}));
}

rt::Task<base::Result<void>> LogoutFlow::disconnect() const {
  // Set up before the request is sent, because the session may publish the change before its
  // answer arrives.
  auto teardown = events::await_event(
      bus,
      [](const events::AppEvent& e) {
        const auto* changed = e.get_if<events::ConnectionChanged>();
        return changed && !changed->connected;
      },
      kTeardownDeadline);
  auto answer_call =
      ask_session(xmpp.disconnect_and_shutdown, session_messages::DisconnectAndShutdown{});
  auto answer = co_await std::move(answer_call);
  if (!answer) co_return base::fail("logout mailbox error: " + answer.error().to_string());
  // A missed deadline is only logged: the session has answered the request, so the logout goes on
  // and counts as done.
  if (!co_await std::move(teardown)) {
    base::log::info(kAccountFlowsLogTarget,
                    "logout flow: teardown was not published within the deadline");
  }
  co_return base::ok();
}

rt::Task<base::Result<void>> LogoutFlow::execute() const {
  auto marking = tessarin_data::profiles::mark_explicit_logout();
  // Failing to store the mark does not stop the logout.
  if (auto marked = co_await std::move(marking); !marked) {
    base::log::info(kAccountFlowsLogTarget, "mark_explicit_logout failed: {}",
                    marked.error().to_string());
  }
  auto disconnected = co_await disconnect();
  // Returning here leaves the stored state and the chat list untouched, as the session may still
  // be running.
  if (!disconnected) co_return disconnected;
  if (!account.empty()) {
    auto clearing = tessarin_proto::sm::clear(account);
    co_await std::move(clearing);
  }
  chat_state::clear_chat_state(chat_state);
  announce_empty_chat_list(bus);
  co_return base::ok();
}

rt::Task<base::Result<void>> LoginFlow::execute() const {
  auto outcome = events::await_event(
      bus,
      [target = std::string(bare_of(jid))](const events::AppEvent& e) {
        if (e.holds<events::LoginFailed>()) return true;
        const auto* changed = e.get_if<events::ConnectionChanged>();
        return changed && changed->connected &&
               base::equals_ignoring_ascii_case(bare_of(changed->jid), target);
      },
      kOnlineDeadline);
  auto answer_call =
      ask_session(xmpp.connect_account, session_messages::ConnectAccount{.jid = jid});
  auto answer = co_await std::move(answer_call);
  if (!answer) co_return base::fail("account connect mailbox error: " + answer.error().to_string());
  // A refused request ends the flow at once, with the session's own message, instead of waiting
  // out the deadline.
  if (!answer->success) co_return base::fail(answer->message);
  auto event = co_await std::move(outcome);
  if (!event) {
    co_return base::fail(
        fmt::format("{} did not come online within {}s", jid, kOnlineDeadline.count()));
  }
  // The wait ends on either event, so success is known only after ruling out LoginFailed.
  if (const auto* failed = (*event)->get_if<events::LoginFailed>()) {
    co_return base::fail(failed->message);
  }
  co_return base::ok();
}

rt::Task<SimpleResponse> SwitchAccountFlow::execute() const {
  base::log::info(kAccountFlowsLogTarget, "switch account: {} -> {}",
                  current.empty() ? std::string("(none)") : current, target);
  LogoutFlow logout{xmpp, bus, current, chat_state};
  // A failed logout is logged and the login is still tried; only the login decides the response.
  if (auto out = co_await logout.execute(); !out) {
    base::log::warn(kAccountFlowsLogTarget, "switch account: could not sign out: {}",
                    out.error().to_string());
  }
  LoginFlow login{xmpp, bus, target};
  auto in = co_await login.execute();
  if (!in) {
    const std::string text = in.error().to_string();
    base::log::warn(kAccountFlowsLogTarget, "switch account: could not sign in: {}", text);
    co_return SimpleResponse::failure(text);
  }
  co_return SimpleResponse::ok();
}

}  // namespace tessarin_app::commands::account_flows
