// The contact-list commands of the user: a roster set awaited through the session's IQ round
// trip, presence subscription stanzas sent without waiting, the local tables kept in step where
// the server's roster pushes do not, and the events that update the QML models.

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/handlers/contacts.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/ops/liveness.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::handlers {

namespace {

namespace events = tessarin_proto::events;
namespace roster_db = tessarin_data::db::roster;
using messages::SimpleResponse;
using tessarin_data::db::roster::RosterItem;
using tessarin_proto::transport::XmppSender;

constexpr std::string_view kRosterCommandsTarget = "tessarin_session::actor::handlers";
constexpr std::string_view kNotAContact = "this is a group chat, not a contact";

// What a command takes from the session when it starts.
struct RosterCommandSession {
  // The fields are copies, so a command that is suspended in an await does not depend on the
  // actor's connection fields, and it keeps to one account from start to end.
  XmppSender sender;
  rt::Addr<XmppActor> actor;
  rt::Addr<events::EventBus> bus;
  std::string account;
};

std::optional<RosterCommandSession> roster_command_session(const XmppActor& actor,
                                                           ActorContext& ctx) {
  // Having a sender is what counts as connected for these commands; the handlers turn the empty
  // result into "not connected".
  if (!actor.conn.sender) return std::nullopt;
  return RosterCommandSession{.sender = *actor.conn.sender,
                              .actor = ctx.address(),
                              .bus = actor.bus,
                              .account = actor.current_own_bare()};
}

// True when asking again would be pointless: a request is still open, or the contact's presence
// already arrives (To or Both). A stored From without an open request gives false, since there the
// contact sees the user but not the other way round.
bool pending_or_subscribed(const std::optional<RosterItem>& stored) {
  return stored && (stored->ask || stored->subscription == xmpp::roster::Subscription::To ||
                    stored->subscription == xmpp::roster::Subscription::Both);
}

xmpp::Element roster_item_element(const xmpp::roster::Item& item) {
  xmpp::Element element("item", std::string(xmpp::roster::kNs));
  element.set_attr("jid", item.jid.str());
  // An empty name is left out, so the entry is written without one.
  if (item.name && !item.name->empty()) element.set_attr("name", *item.name);
  // Remove is the one subscription value a client may set; the server manages the others itself
  // and ignores them in a roster set.
  if (item.subscription == xmpp::roster::Subscription::Remove) {
    element.set_attr("subscription", "remove");
  }
  for (const std::string& group : item.groups) {
    element.append(xmpp::Element("group", std::string(xmpp::roster::kNs)).append_text(group));
  }
  return element;
}

// Sends a roster set of one item to the own account and waits for the answer.
rt::Task<base::Result<void>> send_roster_set(RosterCommandSession session, std::string_view prefix,
                                             xmpp::roster::Item item) {
  // The id goes into the stanza and also to the round trip, which needs it to recognise the
  // answer; the prefix only tells the kinds of request apart.
  std::string id = tessarin_core::time::unique_id(prefix);
  xmpp::Element iq = xmpp::make_iq(xmpp::IqType::Set, id);
  // No "to" is set, and a server handles such an IQ on behalf of the sender's own account.
  iq.append(
      xmpp::Element("query", std::string(xmpp::roster::kNs)).append(roster_item_element(item)));
  auto round_trip = ops::iq_round_trip(session.actor, session.sender, std::move(id), std::move(iq));
  auto answer = co_await std::move(round_trip);
  if (!answer) co_return answer.error();
  co_return base::ok();
}

// Success means only that the stanza was handed to the sender. The contact's decision comes later,
// as presence and roster pushes.
base::Result<void> send_subscription_presence(const RosterCommandSession& session,
                                              xmpp::PresenceType type, const std::string& to) {
  xmpp::Element presence = xmpp::make_presence(type);
  presence.set_attr("to", to);
  return session.sender.send_stanza(std::move(presence));
}

template <class E>
void publish_roster_event(const RosterCommandSession& session, E event) {
  session.bus.do_send(events::PublishEvent::from(std::move(event)));
}

// The confirmed-room check of the commands that add a contact: publishes ContactAddFailed and
// gives the failure when service discovery says the JID is a room.
rt::Task<std::optional<SimpleResponse>> refuse_room(RosterCommandSession session, std::string jid,
                                                    std::string_view log_prefix) {
  // An empty result of refuse_room means that the command may go on; a filled one is the reply the
  // caller must return at once.
  auto asking = ops::liveness::disco_is_muc(session.sender, session.actor, jid);
  std::optional<bool> is_room = co_await std::move(asking);
  // Only a definite yes refuses. An unknown answer (nullopt) differs from true just as false does,
  // so a contact whose server does not answer discovery can still be added.
  if (is_room != true) co_return std::nullopt;
  base::log::info(kRosterCommandsTarget, "{}{} rejected: JID is a group chat", log_prefix, jid);
  publish_roster_event(session,
                       events::ContactAddFailed{.jid = jid, .message = std::string(kNotAContact)});
  co_return SimpleResponse::failure("not a contact");
}

// Stores the user-given name of a new contact.
rt::Task<SimpleResponse> persist_contact_name(RosterCommandSession session, std::string jid,
                                              std::string name, std::string_view log_prefix) {
  // Works on the local table alone. The callers come here after the server has been dealt with, so
  // a failure leaves the server's roster as it is and only changes the reply.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kRosterCommandsTarget, "{}{} failed: database unavailable", log_prefix, jid);
    co_return SimpleResponse::failure("could not persist roster contact");
  }
  auto storing = roster_db::set_local_nick(*pool, session.account, jid, std::move(name));
  if (auto stored = co_await std::move(storing); !stored) {
    base::log::warn(kRosterCommandsTarget, "{}{} failed: {}", log_prefix, jid,
                    stored.error().to_string());
    co_return SimpleResponse::failure(stored.error().to_string());
  }
  co_return SimpleResponse::ok();
}

// Order matters: the stored entry is read, the JID is checked not to be a room, the roster entry
// is set, and only then is the subscription requested. That way the entry already has its name and
// groups when the server starts to track the request.
rt::Task<SimpleResponse> subscribe_presence(RosterCommandSession session, xmpp::BareJid jid,
                                            std::string name) {
  const std::string text = jid.str();
  auto loading = load_stored_roster_item(session.account, text);
  std::optional<RosterItem> stored = co_await std::move(loading);
  // Skips the room check, the roster set and the request together. The steps after it still run,
  // so adding a known contact again can change the local name and still publishes ContactAdded.
  if (pending_or_subscribed(stored)) {
    base::log::info(kRosterCommandsTarget,
                    "add-contact {}: already subscribed or pending, not re-asking", text);
  } else {
    auto checking = refuse_room(session, text, "add-contact ");
    if (auto refused = co_await std::move(checking)) co_return std::move(*refused);
    // The stored entry is passed along to keep its groups, because a roster set replaces the whole
    // item on the server.
    auto setting = send_roster_set(session, "roster-add",
                                   new_roster_entry_with_group(jid, name, std::nullopt, stored));
    if (auto set = co_await std::move(setting); !set) {
      base::log::warn(kRosterCommandsTarget, "roster add iq for {} failed: {}", text,
                      set.error().to_string());
      co_return SimpleResponse::failure(set.error().to_string());
    }
    // On failure the roster entry set above stays on the server; the caller gets the error and no
    // ContactAdded is published.
    if (auto sent = send_subscription_presence(session, xmpp::PresenceType::Subscribe, text);
        !sent) {
      base::log::warn(kRosterCommandsTarget, "subscribe presence for {} failed: {}", text,
                      sent.error().to_string());
      co_return SimpleResponse::failure(sent.error().to_string());
    }
  }
  if (!name.empty()) {
    auto persisting = persist_contact_name(session, text, std::move(name), "persist new contact ");
    SimpleResponse persisted = co_await std::move(persisting);
    // Returns before the event, so in this command ContactAdded also stands for a stored name.
    if (!persisted.success) co_return persisted;
  }
  publish_roster_event(session, events::ContactAdded{.jid = text});
  co_return SimpleResponse::ok();
}

// Puts a contact in the roster without asking for its presence. Unlike subscribe_presence it sends
// the roster set even for a known contact, so it can also add a group to an existing entry.
rt::Task<SimpleResponse> add_roster_contact(RosterCommandSession session,
                                            messages::AddRosterContact m) {
  auto parsed = xmpp::BareJid::parse(m.jid);
  if (!parsed) co_return SimpleResponse::failure("invalid JID: " + parsed.error().to_string());
  auto checking = refuse_room(session, m.jid, "roster URI ");
  if (auto refused = co_await std::move(checking)) co_return std::move(*refused);
  const std::string text = parsed->str();
  // The JID is used in its parsed form from here on, so the lookup, the event and the stored name
  // share one spelling.
  auto loading = load_stored_roster_item(session.account, text);
  std::optional<RosterItem> stored = co_await std::move(loading);
  // The group is moved away but the name is copied, as it is needed again for the local table.
  auto setting =
      send_roster_set(session, "roster-add",
                      new_roster_entry_with_group(
                          *parsed, m.name, std::optional<std::string>(std::move(m.group)), stored));
  if (auto set = co_await std::move(setting); !set) {
    base::log::warn(kRosterCommandsTarget, "roster add iq for {} failed: {}", text,
                    set.error().to_string());
    co_return SimpleResponse::failure(set.error().to_string());
  }
  // Published as soon as the server has accepted the entry. If storing the name fails afterwards,
  // the reply reports a failure although the contact was added.
  publish_roster_event(session, events::ContactAdded{.jid = text});
  if (m.name.empty()) co_return SimpleResponse::ok();
  auto persisting =
      persist_contact_name(session, text, std::move(m.name), "persist roster contact ");
  co_return co_await std::move(persisting);
}

// The server goes first, and the local roster row and chat are removed only after it has agreed. A
// refusal or a lost connection therefore leaves the local tables unchanged.
rt::Task<SimpleResponse> remove_contact(RosterCommandSession session, std::string jid) {
  auto parsed = xmpp::BareJid::parse(jid);
  if (!parsed) {
    co_return SimpleResponse::failure("invalid JID '" + jid + "': " + parsed.error().to_string());
  }
  const std::string text = parsed->str();
  // The JID and the Remove value are enough; a removal needs neither name nor groups.
  xmpp::roster::Item removal{.jid = parsed->jid(),
                             .subscription = xmpp::roster::Subscription::Remove};
  auto setting = send_roster_set(session, "roster-remove", removal);
  if (auto set = co_await std::move(setting); !set) {
    base::log::warn(kRosterCommandsTarget, "roster remove iq for {} failed: {}", jid,
                    set.error().to_string());
    co_return SimpleResponse::failure(set.error().to_string());
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kRosterCommandsTarget, "remove contact {} failed: database unavailable", jid);
    co_return SimpleResponse::failure("could not update local roster");
  }
  // The lambda borrows the session and the text from this coroutine. They stay alive because the
  // run is awaited here before the coroutine can end.
  auto removing_row = pool->run([&](SQLite::Database& db) -> base::Result<void> {
    roster_db::remove_item(db, session.account, text);
    return base::ok();
  });
  if (auto removed = co_await std::move(removing_row); !removed) {
    base::log::warn(kRosterCommandsTarget, "remove contact {} db failed: {}", jid,
                    removed.error().to_string());
    co_return SimpleResponse::failure(removed.error().to_string());
  }
  // A separate step from the row's removal: if it fails, the roster row is already gone, the chat
  // may remain and ContactRemoved is not published.
  auto removing_chat = tessarin_data::db::chat::remove_chat(*pool, session.account, text);
  if (auto removed = co_await std::move(removing_chat); !removed) {
    base::log::warn(kRosterCommandsTarget, "remove_chat for {} failed: {}", jid,
                    removed.error().to_string());
    co_return SimpleResponse::failure(removed.error().to_string());
  }
  publish_roster_event(session, events::ContactRemoved{.jid = text});
  co_return SimpleResponse::ok();
}

}  // namespace

// Valid only while this object is the Contacts base of an XmppActor; a Contacts created on its own
// must not reach this cast.
XmppActor& Contacts::self() {
  return static_cast<XmppActor&>(*this);
}

// Gives nullopt for a database that does not open, for a failed read and for a contact that is not
// stored. Callers cannot tell these apart and treat each as a new contact, so subscribe_presence
// then goes on to ask.
rt::Task<std::optional<RosterItem>> load_stored_roster_item(std::string account, std::string jid) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kRosterCommandsTarget, "roster lookup for {}: db open failed: {}", jid,
                    pool.error().to_string());
    co_return std::nullopt;
  }
  auto loading = roster_db::load_roster_item(*pool, std::move(account), std::move(jid));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

// Builds the full entry for a roster set from what the user gave and what is stored. With the
// stored group Work, adding Friends gives Work and Friends, while adding Work again, an empty
// group or nullopt leaves just Work.
xmpp::roster::Item new_roster_entry_with_group(const xmpp::BareJid& jid,
                                               std::optional<std::string> name,
                                               std::optional<std::string> group,
                                               const std::optional<RosterItem>& stored) {
  xmpp::roster::Item item{.jid = jid.jid()};
  if (stored) item.groups = stored->groups;
  if (group && !group->empty() && std::ranges::find(item.groups, *group) == item.groups.end()) {
    item.groups.push_back(std::move(*group));
  }
  // A given name wins even when it is empty; the stored one is used only for nullopt. With a
  // stored name Team, nullopt keeps Team, while an empty text gives an entry without a name.
  std::string chosen = name ? std::move(*name) : (stored ? stored->name : std::string());
  if (!chosen.empty()) item.name = std::move(chosen);
  return item;
}

// The session is captured before the first suspension, and the actor is not touched after that;
// the command runs on the captured copies alone.
rt::Task<SimpleResponse> Contacts::handle(messages::SubscribePresence m, ActorContext& ctx) {
  auto session = roster_command_session(self(), ctx);
  if (!session) co_return SimpleResponse::failure("not connected");
  auto subscribing = subscribe_presence(std::move(*session), std::move(m.jid), std::move(m.nick));
  co_return co_await std::move(subscribing);
}

rt::Task<SimpleResponse> Contacts::handle(messages::AddRosterContact m, ActorContext& ctx) {
  auto session = roster_command_session(self(), ctx);
  if (!session) co_return SimpleResponse::failure("not connected");
  auto adding = add_roster_contact(std::move(*session), std::move(m));
  co_return co_await std::move(adding);
}

// Sends the unsubscribe presence and nothing else: the roster entry, the local tables and the chat
// stay, and no event is published. Any change of the subscription state comes back from the
// server.
rt::Task<SimpleResponse> Contacts::handle(messages::UnsubscribePresence m, ActorContext& ctx) {
  auto session = roster_command_session(self(), ctx);
  if (!session) co_return SimpleResponse::failure("not connected");
  auto parsed = xmpp::BareJid::parse(m.jid);
  if (!parsed) co_return SimpleResponse::failure("invalid JID: " + parsed.error().to_string());
  if (auto sent =
          send_subscription_presence(*session, xmpp::PresenceType::Unsubscribe, parsed->str());
      !sent) {
    co_return SimpleResponse::failure(sent.error().to_string());
  }
  co_return SimpleResponse::ok();
}

rt::Task<SimpleResponse> Contacts::handle(messages::RemoveContact m, ActorContext& ctx) {
  auto session = roster_command_session(self(), ctx);
  if (!session) co_return SimpleResponse::failure("not connected");
  // The JID is still unchecked text here; remove_contact parses it before it sends anything.
  auto removing = remove_contact(std::move(*session), std::move(m.jid));
  co_return co_await std::move(removing);
}

}  // namespace tessarin_session::actor::handlers
