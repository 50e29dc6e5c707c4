#pragma once

// The session's contact-list commands (handlers/roster_commands.cpp): asking a contact for
// presence, adding one to the roster, cancelling the own subscription and removing a contact.
// Each replies a SimpleResponse: "not connected" without a live session, else the outcome of
// the roster set or presence it sends. The roster item a roster set carries is built from the
// contact's stored row.

#include <optional>
#include <string>

#include "rt/task.hpp"
#include "tessarin_data/db/roster_item.hpp"
#include "tessarin_session/actor/messages/contacts.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/roster.hpp"

namespace tessarin_session::actor::handlers {

class Contacts {
 public:
  rt::Task<messages::SimpleResponse> handle(messages::SubscribePresence m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::AddRosterContact m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::UnsubscribePresence m, ActorContext& ctx);
  rt::Task<messages::SimpleResponse> handle(messages::RemoveContact m, ActorContext& ctx);

 private:
  XmppActor& self();
};

// The contact's stored roster row; none when there is none or the database fails (a failed
// open is logged).
rt::Task<std::optional<tessarin_data::db::roster::RosterItem>> load_stored_roster_item(
    std::string account, std::string jid);

// The item of a roster set: the stored groups plus `group` when it is new and not empty, the
// given name or else the stored one (left out when empty), no subscription.
xmpp::roster::Item new_roster_entry_with_group(
    const xmpp::BareJid& jid, std::optional<std::string> name, std::optional<std::string> group,
    const std::optional<tessarin_data::db::roster::RosterItem>& stored);

}  // namespace tessarin_session::actor::handlers
