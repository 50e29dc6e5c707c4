#pragma once

// The account commands (commands/accounts.cpp): sign in, list, connect, remove and delete
// accounts, log out, forget the saved sign-in, switch accounts and forward in-band
// registration. The session owns the accounts, credentials and connection; these do the
// application's part around its requests. Without a session a command with a reply fails with
// "XMPP actor unavailable" (the logout excepted, which signs out locally), and one without a
// reply does nothing.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/accounts.hpp"

namespace tessarin_app::commands {

inline constexpr std::string_view kXmppActorUnavailable = "XMPP actor unavailable";

class Accounts {
 public:
  rt::Task<messages::SimpleResponse> handle(messages::ConnectXmppProfileRequested m,
                                            CommandContext& ctx);
  rt::Task<messages::AccountListPayload> handle(messages::RequestAccounts m, CommandContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::ConnectAccountRequested m,
                                            CommandContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::RemoveAccountRequested m,
                                            CommandContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::DeleteAccountFromServerRequested m,
                                            CommandContext& ctx);
  void handle(messages::ForgetSavedProfileRequested m, CommandContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::LogoutRequested m, CommandContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::SwitchAccountRequested m,
                                            CommandContext& ctx);
  void handle(messages::RequestRegistrationForm m, CommandContext& ctx);
  void handle(messages::SubmitRegistrationForm m, CommandContext& ctx);
  void handle(messages::CancelRegistration m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
