#pragma once

// The chat state actor's pure helpers: how a contact's resources show in the chat list, and the
// chat entries of the start-up snapshot built from the roster and the bookmarks. Module
// tessarin_app::chat::state::helpers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_proto/models.hpp"

namespace tessarin_app::chat::state::helpers {

inline constexpr std::string_view kHelpersLogTarget = "tessarin_app::chat::state::helpers";

// The presence of one resource of a contact.
struct ResourcePresence {
  std::optional<std::int64_t> idle_since;
  // "available", "away", "dnd", "xa" or another word as received.
  std::string status;
  std::optional<std::string> client_name;
  std::optional<std::string> status_text;
  std::int8_t priority = 0;

  bool operator==(const ResourcePresence&) const = default;
};

// Resource -> presence, for one contact.
using ResourceMap = std::map<std::string, ResourcePresence>;
// Bare JID -> its resources; a JID is there only while it has a resource.
using PresenceMap = std::map<std::string, ResourceMap>;

// What the chat list shows for one contact.
struct PresenceDisplay {
  tessarin_core::enums::PresenceStatus status = tessarin_core::enums::PresenceStatus::Offline;
  std::string summary;
  std::string status_text;

  bool operator==(const PresenceDisplay&) const = default;
};

// The best resource (priority first, then status rank; the later one among equals) gives the
// status and the status text; the summary lists at most three distinct client names in byte
// order, with " +N more" for the resources beyond those named. No resource: Offline.
PresenceDisplay presence_display(const ResourceMap& resources);

// Snapshot entries: a one-to-one chat from a roster contact, a room from a bookmark, and a
// bookmark folded into the entry of a contact (or earlier bookmark) with the same JID text.
tessarin_core::models::XmppChat contact_to_chat(tessarin_core::models::ChatId id,
                                                const tessarin_proto::models::Contact& contact);
tessarin_core::models::XmppChat group_to_chat(tessarin_core::models::ChatId id,
                                              const tessarin_proto::models::Group& group);
void merge_group_into_chat(tessarin_core::models::XmppChat& chat,
                           const tessarin_proto::models::Group& group);

// The snapshot's chats: contacts in roster order (the first of equal JID texts wins), then the
// bookmarks that did not merge into an entry, in bookmark order. Empty or unparsable JIDs are
// left out.
std::vector<tessarin_core::models::XmppChat> snapshot_chats(
    const std::vector<tessarin_proto::models::Contact>& contacts,
    const std::vector<tessarin_proto::models::Group>& groups);

// The rooms of the snapshot whose information is fetched: all of them with `refresh_all_rooms`,
// else those whose subject or description is missing or blank.
std::vector<std::string> rooms_to_refresh(const std::vector<tessarin_core::models::XmppChat>& chats,
                                          bool refresh_all_rooms);

// The account part of a JID text: everything before the first "/".
std::string bare_part(std::string_view jid);

}  // namespace tessarin_app::chat::state::helpers
