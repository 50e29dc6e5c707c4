// The account commands: the list of stored accounts, sign-in with typed or stored credentials,
// the explicit logout, and the start of a stored connection.

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/profiles.hpp"
#include "tessarin_session/actor/handlers/lifecycle.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using messages::SimpleResponse;

constexpr std::string_view kTarget = "tessarin_session::actor::handlers";

// The two texts are joined as they are, so the context has to bring its own separator, as in "db
// open failed: ".
SimpleResponse failure(std::string_view context, const base::Error& error) {
  return SimpleResponse::failure(std::string(context) + error.to_string());
}

// Sends the start to the actor itself and passes its reply on.
rt::Task<SimpleResponse> start_connection(rt::Addr<XmppActor> actor,
                                          messages::StartStoredConnection start) {
  // The caller is itself a handler of this actor, so the actor must go on taking messages while
  // this task is suspended; otherwise the reply could not arrive.
  auto sending = actor.send(std::move(start));
  auto replied = co_await std::move(sending);
  // Only a failed delivery is turned into an error here. A refusal by the start itself is a normal
  // reply and reaches the user with its text unchanged.
  if (!replied) co_return failure("connect mailbox error: ", replied.error());
  co_return std::move(*replied);
}

}  // namespace

// Errors are reported inside the payload, with success off, a message and no accounts; callers
// must look at success before they take an empty list for "no accounts".
rt::Task<messages::AccountListPayload> Lifecycle::handle(messages::ListAccounts, ActorContext&) {
  messages::AccountListPayload payload;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    payload.success = false;
    payload.message = "db open failed: " + pool.error().to_string();
    co_return payload;
  }
  auto listing = tessarin_data::db::account::list_accounts(*pool);
  auto jids = co_await std::move(listing);
  if (!jids) {
    payload.success = false;
    payload.message = "list accounts failed: " + jids.error().to_string();
    co_return payload;
  }
  for (std::string& text : *jids) {
    auto jid = xmpp::Jid::parse(text);
    // One unreadable row is skipped and does not cost the user the rest of the list.
    if (!jid) continue;
    payload.accounts.push_back({.profile = std::move(text), .jid = std::move(*jid)});
  }
  co_return payload;
}

rt::Task<SimpleResponse> Lifecycle::handle(messages::LoginProfile m, ActorContext& ctx) {
  std::string bare = tessarin_core::bare_jid(m.jid);
  rt::Addr<XmppActor> actor = ctx.address();
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return failure("db open failed: ", pool.error());
  auto loading = tessarin_data::db::chat::load_persisted_room_nicks(*pool, std::move(bare));
  auto nicks = co_await std::move(loading);
  // A sign-in stops when the nicks cannot be read, unlike ConnectAccount, which goes on without
  // them.
  if (!nicks) co_return failure("load room nicks failed: ", nicks.error());
  // Initializers run in the order written, so password_to_save copies the password before the
  // later field moves it out. Swapping the two would hand over a moved-from string to be saved.
  auto starting = start_connection(std::move(actor), messages::StartStoredConnection{
                                                         .room_nicks = std::move(*nicks),
                                                         .password_to_save = m.password,
                                                         .jid = std::move(m.jid),
                                                         .password = std::move(m.password),
                                                         .force_fresh = false,
                                                     });
  co_return co_await std::move(starting);
}

// Only the logout mark is written; a running connection is left as it is. A failed write is logged
// and the reply is still ok, so success here does not prove that the mark was stored.
rt::Task<SimpleResponse> Lifecycle::handle(messages::ForgetSavedProfile, ActorContext&) {
  auto marking = tessarin_data::profiles::mark_explicit_logout();
  if (auto marked = co_await std::move(marking); !marked) {
    base::log::warn(kTarget, "mark_explicit_logout failed: {}", marked.error().to_string());
  }
  co_return SimpleResponse::ok();
}

rt::Task<SimpleResponse> Lifecycle::handle(messages::ConnectAccount m, ActorContext& ctx) {
  rt::Addr<XmppActor> actor = ctx.address();
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return failure("db open failed: ", pool.error());
  auto loading = tessarin_data::db::account::load_password(*pool, m.jid);
  auto password = co_await std::move(loading);
  // The result has two layers: the outer one fails when reading or decrypting fails, the inner one
  // is empty when no password is stored. Each gets its own message.
  if (!password) co_return failure("load credentials failed: ", password.error());
  if (!*password) co_return SimpleResponse::failure("no stored credentials for " + m.jid);
  auto loading_nicks = tessarin_data::db::chat::load_persisted_room_nicks(*pool, m.jid);
  auto nicks = co_await std::move(loading_nicks);
  // Unreadable nicks become an empty map, so they do not block the connection. The password came
  // from the store, hence nothing is passed to be saved again. The JID is moved only now because
  // both loads above still needed it.
  auto starting = start_connection(
      std::move(actor),
      messages::StartStoredConnection{
          .room_nicks = nicks ? std::move(*nicks) : std::map<std::string, std::string>(),
          .password_to_save = std::nullopt,
          .jid = std::move(m.jid),
          .password = std::move(**password),
          .force_fresh = m.force_fresh,
      });
  co_return co_await std::move(starting);
}

// Runs without suspending. LoginProfile and ConnectAccount reach it through the mailbox, by way of
// start_connection.
SimpleResponse Lifecycle::handle(messages::StartStoredConnection m, ActorContext& ctx) {
  return self().start_stored_connection(ctx, std::move(m));
}

}  // namespace tessarin_session::actor::handlers
