/*
 * Turns roster and presence-subscription commands into messages for the XMPP session, reached
 * through the optional recipients in `XmppLink`. Commands without a reply go through
 * `spawn_roster_change`, which spawns the request and forgets it. Commands that need an answer go
 * through `roster_link_action`, which maps a missing session, a cancellation or a mailbox error to
 * a failure text. Classification runs as a spawned task that answers on the event bus. The pending
 * list is read from the database, with the session needed just for the approvals made on the way.
 */
#include "tessarin_app/commands/roster.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/session_request.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_data/db/subscriptions.hpp"

namespace tessarin_app::commands {
namespace {

namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::PendingSubscription;

// Both texts go into the `SimpleResponse` that the caller receives, and the tests compare them
// literally.
inline constexpr std::string_view kNoSessionForLink = "XMPP connection is unavailable";
inline constexpr std::string_view kLinkActionCancelled = "XMPP action was cancelled";

// The member pointer picks the recipient in `XmppLink` and the shared parameter `M` ties it to its
// message type, so a handler that pairs a message with the wrong recipient does not compile.
template <class M>
void spawn_roster_change(const CommandActor& actor,
                         std::optional<rt::Recipient<M>> XmppLink::*recipient, M message,
                         CommandContext& ctx) {
  // The link itself has to be tested first, since the member pointer is applied to the object
  // inside it. A link may be present and still lack this one recipient.
  if (!actor.xmpp || !(*actor.xmpp.*recipient)) return;
  ctx.spawn(session_request_dropping_reply(*(*actor.xmpp.*recipient), actor.request_cancel,
                                           std::move(message)));
}

// The link actions' answer: the session's response, or the failure that stands for it.
template <class M>
rt::Task<SimpleResponse> await_xmpp_uri_action(rt::Recipient<M> session,
                                               helpers::CancellationToken cancel, M message) {
  // The recipient, token and message are moved out of this coroutine's own parameters, so nothing
  // here refers back to the actor while the answer is pending.
  auto request =
      cancellable_session_request(std::move(session), std::move(cancel), std::move(message));
  // The reply has two layers: the outer one is empty when the cancellation won, the inner one
  // holds either the session's response or a mailbox error. They must be unwrapped in that order.
  auto reply = co_await std::move(request);
  if (!reply) co_return SimpleResponse::failure(std::string(kLinkActionCancelled));
  if (!*reply) {
    co_return SimpleResponse::failure("XMPP actor mailbox failed: " + reply->error().to_string());
  }
  co_return std::move(**reply);
}

// `actor` is taken by reference, so it must outlive the start of this coroutine. It is last read
// when the recipient and the token are copied into `await_xmpp_uri_action`, before the wait on the
// session.
template <class M>
rt::Task<SimpleResponse> roster_link_action(const CommandActor& actor,
                                            std::optional<rt::Recipient<M>> XmppLink::*recipient,
                                            M message) {
  if (!actor.xmpp || !(*actor.xmpp.*recipient)) {
    co_return SimpleResponse::failure(std::string(kNoSessionForLink));
  }
  auto action =
      await_xmpp_uri_action(*(*actor.xmpp.*recipient), actor.request_cancel, std::move(message));
  co_return co_await std::move(action);
}

// The parameters are taken by value because the task is spawned and outlives the handler that
// started it.
rt::Task<void> classify_entity_task(
    std::optional<rt::Recipient<session_messages::ClassifyEntity>> session,
    rt::Addr<tessarin_proto::events::EventBus> bus, std::string jid) {
  session_messages::EntityClass found;
  if (session) {
    // The JID is copied into the request rather than moved, as the event below needs it again.
    auto request = session->send(session_messages::ClassifyEntity{.jid = jid});
    auto reply = co_await std::move(request);
    // A failed request leaves `found` at its defaults, the same state as having no session.
    if (reply) found = *reply;
  }
  // Reached on each path, so whoever waits for the classification gets one event per request even
  // when the session could not be asked.
  bus.do_send(tessarin_proto::events::PublishEvent::from(tessarin_proto::events::EntityClassified{
      .jid = std::move(jid), .is_muc = found.is_muc, .ok = found.ok, .known = found.known}));
}

// A request the user has answered already by asking for, or having, the contact's presence.
bool reciprocal_request(const std::optional<tessarin_data::db::roster::RosterItem>& item) {
  using xmpp::roster::Subscription;
  // A contact with subscription "from" and no `ask` does not count: it sees the user's presence,
  // but the user has not asked for its presence. A contact without a roster row does not count
  // either.
  return item && (item->ask || item->subscription == Subscription::To ||
                  item->subscription == Subscription::Both);
}

rt::Task<std::vector<PendingSubscription>> pending_subscriptions_task(
    std::optional<rt::Recipient<session_messages::ApproveSubscription>> session,
    std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::vector<PendingSubscription>{};
  auto loading = tessarin_data::db::subscriptions::load_requests(*pool, account);
  auto requests = co_await std::move(loading);
  if (!requests) co_return std::vector<PendingSubscription>{};

  // Entries keep the order in which `load_requests` returned them.
  std::vector<PendingSubscription> pending;
  for (auto& request : *requests) {
    // If no roster item can be read, the request is not approved but still goes on to the list.
    auto reading = tessarin_data::db::roster::load_roster_item(*pool, account, request.jid);
    auto item = co_await std::move(reading);
    if (item && reciprocal_request(*item) && session) {
      // `subscribe_back` is false because the user already has, or has asked for, this contact's
      // presence. The result is discarded, so an approved request stays in the list whether or not
      // the approval succeeded.
      auto approving = session->send(
          session_messages::ApproveSubscription{.jid = request.jid, .subscribe_back = false});
      (void)co_await std::move(approving);
    }
    if (auto jid = tessarin_core::models::parse_jid<xmpp::BareJid>(request.jid)) {
      pending.push_back(
          PendingSubscription{.jid = std::move(*jid), .nick = request.nick.value_or("")});
    }
  }
  co_return pending;
}

}  // namespace

// The downcast is valid just because a `Roster` exists as a base of `CommandActor`. Calling a
// handler on a standalone `Roster` would be undefined behaviour.
CommandActor& Roster::self() {
  return static_cast<CommandActor&>(*this);
}

void Roster::handle(messages::SubscribePresenceRequested m, CommandContext& ctx) {
  spawn_roster_change(
      self(), &XmppLink::subscribe_presence,
      session_messages::SubscribePresence{.jid = std::move(m.jid), .nick = std::move(m.nick)}, ctx);
}

rt::Task<SimpleResponse> Roster::handle(messages::AddRosterContactRequested m, CommandContext&) {
  auto action = roster_link_action(
      self(), &XmppLink::add_roster_contact,
      session_messages::AddRosterContact{
          .jid = std::move(m.jid), .name = std::move(m.name), .group = std::move(m.group)});
  co_return co_await std::move(action);
}

rt::Task<SimpleResponse> Roster::handle(messages::SubscribePresenceFromUriRequested m,
                                        CommandContext&) {
  const CommandActor& a = self();
  // Tested before the JID is parsed, so that without a session even an empty JID is answered with
  // the connection text and not with "invalid JID ".
  if (!a.xmpp || !a.xmpp->subscribe_presence) {
    co_return SimpleResponse::failure(std::string(kNoSessionForLink));
  }
  auto jid = tessarin_core::models::parse_jid<xmpp::BareJid>(m.jid);
  // The text is echoed as it was received: "a@x/phone" gives "invalid JID a@x/phone", since a
  // resource is not allowed in a bare JID.
  if (!jid) co_return SimpleResponse::failure("invalid JID " + m.jid);
  auto action = roster_link_action(
      a, &XmppLink::subscribe_presence,
      session_messages::SubscribePresence{.jid = std::move(*jid), .nick = std::move(m.nick)});
  co_return co_await std::move(action);
}

rt::Task<SimpleResponse> Roster::handle(messages::UnsubscribePresenceRequested m, CommandContext&) {
  auto action = roster_link_action(self(), &XmppLink::unsubscribe_presence,
                                   session_messages::UnsubscribePresence{.jid = std::move(m.jid)});
  co_return co_await std::move(action);
}

// Sends the same session message as `RemoveContactRequested` below, but waits for the session's
// response and returns it.
rt::Task<SimpleResponse> Roster::handle(messages::RemoveRosterContactRequested m, CommandContext&) {
  auto action = roster_link_action(self(), &XmppLink::remove_contact,
                                   session_messages::RemoveContact{.jid = std::move(m.jid)});
  co_return co_await std::move(action);
}

void Roster::handle(messages::RemoveContactRequested m, CommandContext& ctx) {
  spawn_roster_change(self(), &XmppLink::remove_contact,
                      session_messages::RemoveContact{.jid = std::move(m.jid)}, ctx);
}

void Roster::handle(messages::SetContactNameRequested m, CommandContext& ctx) {
  spawn_roster_change(
      self(), &XmppLink::set_contact_name,
      session_messages::SetContactName{.jid = std::move(m.jid), .name = std::move(m.name)}, ctx);
}

// Here the sender of the command decides about subscribing back, unlike the automatic approvals in
// `pending_subscriptions_task`, which never do.
void Roster::handle(messages::ApproveSubscriptionRequested m, CommandContext& ctx) {
  spawn_roster_change(self(), &XmppLink::approve_subscription,
                      session_messages::ApproveSubscription{.jid = std::move(m.jid),
                                                            .subscribe_back = m.subscribe_back},
                      ctx);
}

void Roster::handle(messages::DeclineSubscriptionRequested m, CommandContext& ctx) {
  spawn_roster_change(self(), &XmppLink::decline_subscription,
                      session_messages::DeclineSubscription{.jid = std::move(m.jid)}, ctx);
}

void Roster::handle(messages::ClassifyEntityRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  // Spawned even without a link: an empty recipient makes the task publish the default flags,
  // where an early return would leave the requester without an event.
  ctx.spawn(classify_entity_task(a.xmpp ? a.xmpp->classify_entity : std::nullopt, a.event_bus,
                                 std::move(m.jid)));
}

rt::Task<std::vector<PendingSubscription>> Roster::handle(messages::RequestPendingSubscriptions,
                                                          CommandContext&) {
  const CommandActor& a = self();
  // Without a session the recipient is empty and the requests are still listed, with none of them
  // approved.
  auto listing =
      pending_subscriptions_task(a.xmpp ? a.xmpp->approve_subscription : std::nullopt, a.account);
  co_return co_await std::move(listing);
}

}  // namespace tessarin_app::commands
