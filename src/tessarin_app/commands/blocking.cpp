/*
 * Forwards block and unblock requests to the session and fetches its block list. All requests
 * carry the actor's cancellation token, so they can be ended while the session has not answered.
 * Changes are spawned and their replies dropped; the list is awaited and reduced to the entries
 * that parse.
 */
#include "tessarin_app/commands/blocking.hpp"

#include <string>
#include <utility>

#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/session_request.hpp"
#include "tessarin_core/models/ids.hpp"

namespace tessarin_app::commands {
namespace {

namespace session_messages = tessarin_session::actor::messages;

// Taken by value, the recipient and the token live as long as the coroutine does.
rt::Task<std::vector<xmpp::BareJid>> block_list_task(
    rt::Recipient<session_messages::GetBlockList> session, helpers::CancellationToken cancel) {
  auto request = cancellable_session_request(std::move(session), std::move(cancel),
                                             session_messages::GetBlockList{});
  auto reply = co_await std::move(request);
  std::vector<xmpp::BareJid> blocked;
  // The reply is wrapped in three layers, each of which can be missing or failed. They are tested
  // from the outside in, and any failure gives the same empty list.
  if (!reply || !*reply || !**reply) co_return blocked;
  for (const std::string& entry : ***reply) {
    // One bad entry costs only itself. From "spam@x", "", "bot@x/res", "troll@y" the first and
    // last remain, as a bare JID has no resource.
    if (auto jid = tessarin_core::models::parse_jid<xmpp::BareJid>(entry)) {
      blocked.push_back(std::move(*jid));
    }
  }
  co_return blocked;
}

}  // namespace

CommandActor& Blocking::self() {
  return static_cast<CommandActor&>(*this);
}

void Blocking::handle(messages::BlockContactRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  // The link's block_jid may be absent even when there is a session, so both are tested before the
  // dereference.
  if (!a.xmpp || !a.xmpp->block_jid) return;
  ctx.spawn(session_request_dropping_reply(*a.xmpp->block_jid, a.request_cancel,
                                           session_messages::BlockJid{.jid = std::move(m.jid)}));
}

void Blocking::handle(messages::UnblockContactRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp || !a.xmpp->unblock_jid) return;
  ctx.spawn(session_request_dropping_reply(*a.xmpp->unblock_jid, a.request_cancel,
                                           session_messages::UnblockJid{.jid = std::move(m.jid)}));
}

rt::Task<std::vector<xmpp::BareJid>> Blocking::handle(messages::RequestBlockList, CommandContext&) {
  const CommandActor& a = self();
  // Answers without a request, so the caller cannot tell a missing session from an empty list.
  if (!a.xmpp || !a.xmpp->get_block_list) co_return std::vector<xmpp::BareJid>{};
  auto listing = block_list_task(*a.xmpp->get_block_list, a.request_cancel);
  co_return co_await std::move(listing);
}

}  // namespace tessarin_app::commands
