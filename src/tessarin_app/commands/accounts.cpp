/*
 * Runs the account commands as small coroutines around requests to the session. A handler that
 * owes a reply copies the session link, bus, chat state and account out of the actor and passes
 * them by value to a free function, which asks the session, awaits the answer and turns it into
 * the reply. Failures travel as values: a request that never got an answer becomes a failed
 * response with a prefix naming the step. Local chat state is cleared only after the session
 * request before it has ended. The account switch is left to SwitchAccountFlow, and the
 * registration commands are sent on without waiting.
 */
#include "tessarin_app/commands/accounts.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/account_flows.hpp"
#include "tessarin_data/profiles.hpp"
#include "tessarin_proto/sm.hpp"

namespace tessarin_app::commands {

namespace {

namespace session_messages = tessarin_session::actor::messages;
using messages::SimpleResponse;

SimpleResponse unavailable() {
  return SimpleResponse::failure(std::string(kXmppActorUnavailable));
}

// The session's answer passed on; a mailbox error as the prefix and the error.
SimpleResponse passed_on(const base::Result<SimpleResponse>& answer, std::string_view prefix) {
  // Only the mailbox error is rewritten here. A refusal is an ordinary answer, so it leaves with
  // the session's own message and callers must still look at its success flag.
  if (!answer) return SimpleResponse::failure(std::string(prefix) + answer.error().to_string());
  return *answer;
}

// Signs in with a JID and password after ending whatever session is running: teardown, local
// clearing, then login. The parameters are taken by value because the coroutine keeps using them
// across its suspensions, when the caller's copies may have changed.
rt::Task<SimpleResponse> connect_profile(XmppLink xmpp,
                                         rt::Addr<tessarin_proto::events::EventBus> bus,
                                         chat_state::ChatStateAddress chat_state, std::string jid,
                                         std::string password) {
  auto disconnected_call =
      ask_session(xmpp.disconnect_and_shutdown, session_messages::DisconnectAndShutdown{});
  auto disconnected = co_await std::move(disconnected_call);
  // A failed teardown request does not stop the sign-in. It is logged and the login is still
  // tried, since there may have been no connection to end.
  if (!disconnected) {
    base::log::warn(kCommandsLogTarget, "connect profile: disconnect mailbox error: {}",
                    disconnected.error().to_string());
  }
  // The clearing and the empty list come before the login request, so that they cannot wipe or
  // overtake the chats that the new sign-in brings.
  chat_state::clear_chat_state(chat_state);
  account_flows::announce_empty_chat_list(bus);
  auto login_call = ask_session(
      xmpp.login_profile,
      session_messages::LoginProfile{.jid = std::move(jid), .password = std::move(password)});
  auto login = co_await std::move(login_call);
  if (!login) co_return SimpleResponse::failure("");
  co_return *login;
}

// Gives the session's payload unchanged. When the request itself fails, the payload has no
// accounts, success false and the error in its message, so a caller can tell a failure from an
// empty list.
rt::Task<messages::AccountListPayload> list_accounts(XmppLink xmpp) {
  auto listed_call = ask_session(xmpp.list_accounts, session_messages::ListAccounts{});
  auto listed = co_await std::move(listed_call);
  if (!listed) {
    co_return messages::AccountListPayload{
        .message = "account list mailbox error: " + listed.error().to_string(), .success = false};
  }
  co_return std::move(*listed);
}

// Answers as soon as the session has taken or refused the request. It does not wait for the
// account to come online, which is what LoginFlow adds for the switch.
rt::Task<SimpleResponse> connect_account(XmppLink xmpp, std::string jid) {
  auto answer_call =
      ask_session(xmpp.connect_account, session_messages::ConnectAccount{.jid = std::move(jid)});
  auto answer = co_await std::move(answer_call);
  co_return passed_on(answer, "account connect mailbox error: ");
}

// Removes the account through the session, and is also the second half of delete_from_server.
rt::Task<SimpleResponse> remove_account(XmppLink xmpp, chat_state::ChatStateAddress chat_state,
                                        std::string jid) {
  auto answer_call =
      ask_session(xmpp.remove_account, session_messages::RemoveAccount{.jid = std::move(jid)});
  auto answer = co_await std::move(answer_call);
  SimpleResponse passed = passed_on(answer, "account remove mailbox error: ");
  // The chat state goes only when the session confirms the removal. After a refusal or a mailbox
  // error the account is still there, and so is its state.
  if (passed.success) chat_state::clear_chat_state(chat_state);
  co_return passed;
}

// Deletes the account on the server first and removes it locally second. The server request
// carries no JID, while the local removal uses the one from the command.
rt::Task<SimpleResponse> delete_from_server(XmppLink xmpp, chat_state::ChatStateAddress chat_state,
                                            std::string jid) {
  auto deleted_call =
      ask_session(xmpp.delete_server_account, session_messages::DeleteServerAccount{});
  auto deleted = co_await std::move(deleted_call);
  SimpleResponse answer = passed_on(deleted, "server delete mailbox error: ");
  // A failed server deletion ends here, so the local account stays and the command can be
  // repeated. Once this point is passed, the answer is that of the local removal.
  if (!answer.success) co_return answer;
  auto removed = remove_account(std::move(xmpp), std::move(chat_state), std::move(jid));
  co_return co_await std::move(removed);
}

// Has no reply to carry an error, so both kinds of failure end in the log: a mailbox error as a
// warning, a refusal by the session as information.
rt::Task<void> forget_saved_profile(XmppLink xmpp) {
  auto answer_call = ask_session(xmpp.forget_saved_profile, session_messages::ForgetSavedProfile{});
  auto answer = co_await std::move(answer_call);
  if (!answer) {
    base::log::warn(kCommandsLogTarget, "embedded XMPP saved-profile cleanup mailbox error: {}",
                    answer.error().to_string());
  } else if (!answer->success) {
    base::log::info(kCommandsLogTarget, "embedded XMPP saved-profile cleanup failed: {}",
                    answer->message);
  }
}

// Signs out with or without a session: mark the logout, tear down, forget the saved profile, then
// clear the local state. The link is optional here, unlike in the other functions, because the
// local part must also run when there is no session.
rt::Task<SimpleResponse> logout(std::optional<XmppLink> xmpp,
                                rt::Addr<tessarin_proto::events::EventBus> bus,
                                chat_state::ChatStateAddress chat_state, std::string account) {
  auto marking = tessarin_data::profiles::mark_explicit_logout();
  // The mark is a best effort. Failing to store it is logged and must not keep the user signed in.
  if (auto marked = co_await std::move(marking); !marked) {
    base::log::info(kCommandsLogTarget, "mark_explicit_logout failed: {}",
                    marked.error().to_string());
  }
  if (xmpp) {
    auto disconnected_call =
        ask_session(xmpp->disconnect_and_shutdown, session_messages::DisconnectAndShutdown{});
    auto disconnected = co_await std::move(disconnected_call);
    SimpleResponse answer = passed_on(disconnected, "logout mailbox error: ");
    // A refused or failed teardown ends the logout before anything local is cleared. With the
    // answer "busy", for instance, the reply is "busy", the saved profile is not forgotten and no
    // empty chat list is announced.
    if (!answer.success) co_return answer;
    auto forgotten_call =
        ask_session(xmpp->forget_saved_profile, session_messages::ForgetSavedProfile{});
    auto forgotten = co_await std::move(forgotten_call);
    // By now the connection is down, so the logout goes on even if the profile could not be
    // forgotten. Only a mailbox error is logged; a refusal passes without notice.
    if (!forgotten) {
      base::log::warn(kCommandsLogTarget, "logout: forget saved profile mailbox error: {}",
                      forgotten.error().to_string());
    }
  }
  // Stream-management state is stored per account, so with no account name there is nothing to
  // clear.
  if (!account.empty()) {
    auto clearing = tessarin_proto::sm::clear(account);
    co_await std::move(clearing);
  }
  chat_state::clear_chat_state(chat_state);
  account_flows::announce_empty_chat_list(bus);
  co_return SimpleResponse::ok();
}

}  // namespace

// The cast holds only while CommandActor derives from Accounts and each Accounts object is part of
// one.
CommandActor& Accounts::self() {
  return static_cast<CommandActor&>(*this);
}

rt::Task<SimpleResponse> Accounts::handle(messages::ConnectXmppProfileRequested m,
                                          CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp) co_return unavailable();
  auto flow =
      connect_profile(*a.xmpp, a.event_bus, a.chat_state, std::move(m.jid), std::move(m.password));
  co_return co_await std::move(flow);
}

rt::Task<messages::AccountListPayload> Accounts::handle(messages::RequestAccounts,
                                                        CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp) {
    co_return messages::AccountListPayload{.message = std::string(kXmppActorUnavailable),
                                           .success = false};
  }
  auto listed = list_accounts(*a.xmpp);
  co_return co_await std::move(listed);
}

rt::Task<SimpleResponse> Accounts::handle(messages::ConnectAccountRequested m, CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp) co_return unavailable();
  auto connected = connect_account(*a.xmpp, std::move(m.jid));
  co_return co_await std::move(connected);
}

rt::Task<SimpleResponse> Accounts::handle(messages::RemoveAccountRequested m, CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp) co_return unavailable();
  auto removed = remove_account(*a.xmpp, a.chat_state, std::move(m.jid));
  co_return co_await std::move(removed);
}

rt::Task<SimpleResponse> Accounts::handle(messages::DeleteAccountFromServerRequested m,
                                          CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp) co_return unavailable();
  auto deleted = delete_from_server(*a.xmpp, a.chat_state, std::move(m.jid));
  co_return co_await std::move(deleted);
}

// Returns nothing and so cannot await the session; the request runs as a spawned task with its own
// copy of the link.
void Accounts::handle(messages::ForgetSavedProfileRequested, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp) return;
  ctx.spawn(forget_saved_profile(*a.xmpp));
}

// The one command with a reply that does not test for a session first: the optional link is passed
// on and logout skips the session's steps when it is empty.
rt::Task<SimpleResponse> Accounts::handle(messages::LogoutRequested, CommandContext&) {
  const CommandActor& a = self();
  auto flow = logout(a.xmpp, a.event_bus, a.chat_state, a.account);
  co_return co_await std::move(flow);
}

// The current account may be empty, which the flow accepts. The chat state is handed over because
// the flow does its own clearing between logout and login.
rt::Task<SimpleResponse> Accounts::handle(messages::SwitchAccountRequested m, CommandContext&) {
  const CommandActor& a = self();
  if (!a.xmpp) co_return unavailable();
  account_flows::SwitchAccountFlow flow{*a.xmpp, a.event_bus, a.account, std::move(m.jid),
                                        a.chat_state};
  auto switched = flow.execute();
  co_return co_await std::move(switched);
}

// The three registration commands are one-way: they tell the session and return, so nothing in
// this class learns whether the step worked.
void Accounts::handle(messages::RequestRegistrationForm m, CommandContext&) {
  if (const auto& xmpp = self().xmpp) {
    tell_session(xmpp->start_ibr_flow,
                 session_messages::StartIbrFlow{.server = std::move(m.server)});
  }
}

void Accounts::handle(messages::SubmitRegistrationForm m, CommandContext&) {
  if (const auto& xmpp = self().xmpp) {
    tell_session(xmpp->submit_ibr_form,
                 session_messages::SubmitIbrForm{.fields = std::move(m.fields)});
  }
}

void Accounts::handle(messages::CancelRegistration, CommandContext&) {
  if (const auto& xmpp = self().xmpp)
    tell_session(xmpp->cancel_ibr_flow, session_messages::CancelIbrFlow{});
}

}  // namespace tessarin_app::commands
