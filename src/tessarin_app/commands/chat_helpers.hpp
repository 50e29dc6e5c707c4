#pragma once

// The database work behind the chat, contact, group and channel queries of the command actor,
// each on the account the query was handled with. Every one answers a well-formed value:
// failures become empty lists and show only in the log. Module tessarin_app::commands::helpers.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/xmpp_link.hpp"
#include "tessarin_core/models/occupants.hpp"
#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands::helpers {

inline constexpr std::string_view kChatHelpersLogTarget = "tessarin_app::commands::helpers";

// The roster contacts; empty without an account (the database is then not opened).
rt::Task<ContactsSnapshotResult> load_contacts_snapshot(std::string account);
// The bookmarked rooms with their chats' state; empty without an account.
rt::Task<GroupsSnapshotResult> load_groups_snapshot(std::string account);
// Every JID of the roster, the bookmarks and the room members, once each.
rt::Task<tessarin_core::models::KnownJidsPayload> load_known_jids_payload(std::string account);

// The contact's status; none for a group chat's JID. With `refresh`, an offline contact whose
// last-seen time was checked an hour ago or longer (or never) is asked again through the
// session first, when the session handles that.
rt::Task<base::Result<std::optional<tessarin_core::models::ContactStatus>>> load_contact_status(
    XmppRecipient<tessarin_session::actor::messages::FetchLastSeen> fetch_last_seen,
    std::string account, xmpp::BareJid jid, bool refresh);

}  // namespace tessarin_app::commands::helpers
