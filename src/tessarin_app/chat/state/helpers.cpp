/*
 * Turns its arguments into what the chat list shows, without touching any other state. One path
 * reduces the resources of a contact to a single status, status text and summary. The other builds
 * the start-up chats: contacts go in first, then each bookmark either joins the entry with its JID
 * or becomes a room of its own. The rooms whose details still have to be fetched are then picked
 * from a finished list of chats.
 */
#include "tessarin_app/chat/state/helpers.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/utf8.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/presence.hpp"

namespace tessarin_app::chat::state::helpers {

namespace {

using tessarin_core::enums::PresenceStatus;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppChat;

// "away", "chat" and unknown words all reach the last line, so a resource that is present is never
// shown as Offline.
PresenceStatus shown_status(std::string_view word) {
  if (word == "available") return PresenceStatus::Online;
  if (word == "dnd") return PresenceStatus::Dnd;
  if (word == "xa") return PresenceStatus::Xa;
  return PresenceStatus::Away;
}

std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A text of nothing but white space counts as missing, like an absent one.
bool blank(const std::optional<std::string>& text) {
  return !text || base::trim_white_space(*text).empty();
}

}  // namespace

PresenceDisplay presence_display(const ResourceMap& resources) {
  PresenceDisplay display;
  if (resources.empty()) return display;
  const ResourcePresence* best = nullptr;
  for (const auto& [resource, presence] : resources) {
    // The map runs in the order of the resource names, and >= lets a later equal replace an
    // earlier one, so the result does not depend on arrival order. With "a" away at priority 5 and
    // "b" available at 0, "a" stays: the status rank is compared at equal priority only.
    if (best == nullptr || presence.priority > best->priority ||
        (presence.priority == best->priority &&
         tessarin_data::db::presence::status_rank(presence.status) >=
             tessarin_data::db::presence::status_rank(best->status))) {
      best = &presence;
    }
  }
  display.status = shown_status(best->status);
  display.status_text = best->status_text.value_or("");
  std::vector<std::string> names;
  for (const auto& [resource, presence] : resources) {
    if (presence.client_name && !presence.client_name->empty()) {
      names.push_back(*presence.client_name);
    }
  }
  // std::unique drops only equal neighbours, so the sort has to come first.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Without a client name the summary stays empty, even for several resources.
  if (names.empty()) return display;
  const std::size_t shown = std::min<std::size_t>(names.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) display.summary += ", ";
    display.summary += names[i];
  }
  // Counts resources, not names: two resources both named "Same" leave one name shown and 2 - 1 =
  // 1, hence "Same +1 more". The subtraction cannot wrap, as there are never more names than
  // resources.
  if (resources.size() > shown) {
    display.summary += " +" + std::to_string(resources.size() - shown) + " more";
  }
  return display;
}

XmppChat contact_to_chat(ChatId id, const tessarin_proto::models::Contact& contact) {
  XmppChat chat{.id = std::move(id)};
  chat.name = unless_empty(contact.name);
  chat.photo = unless_empty(contact.photo);
  chat.discovered = true;
  return chat;
}

XmppChat group_to_chat(ChatId id, const tessarin_proto::models::Group& group) {
  XmppChat chat{.id = std::move(id)};
  chat.is_group = true;
  chat.discovered = true;
  chat.name = unless_empty(group.name);
  chat.room_title = unless_empty(group.name);
  chat.room_subject = unless_empty(group.subject);
  chat.room_nick = unless_empty(group.nick);
  chat.photo = unless_empty(group.photo);
  chat.room_autojoin = group.autojoin;
  return chat;
}

// An existing name and title are kept, while a subject or nick from the bookmark replaces the old
// one. Empty bookmark texts never wipe a value, and the bookmark's photo is not taken over.
void merge_group_into_chat(XmppChat& chat, const tessarin_proto::models::Group& group) {
  chat.is_group = true;
  chat.room_autojoin = group.autojoin;
  chat.discovered = true;
  if (!chat.name && !group.name.empty()) chat.name = group.name;
  if (!group.subject.empty()) chat.room_subject = group.subject;
  if (!group.nick.empty()) chat.room_nick = group.nick;
  if (!chat.room_title && !group.name.empty()) chat.room_title = group.name;
}

std::vector<XmppChat> snapshot_chats(const std::vector<tessarin_proto::models::Contact>& contacts,
                                     const std::vector<tessarin_proto::models::Group>& groups) {
  // Keyed by the JID texts as stored: a contact and a bookmark merge only when equal.
  std::unordered_map<std::string, XmppChat> entries;
  // The hash map has no usable order, so the insertion order is kept beside it. Each key is added
  // once, together with its entry.
  std::vector<std::string> order;
  for (const auto& contact : contacts) {
    if (contact.jid.empty()) continue;
    auto id = tessarin_core::models::parse_jid<ChatId>(contact.jid);
    if (!id || entries.contains(contact.jid)) continue;
    order.push_back(contact.jid);
    entries.emplace(contact.jid, contact_to_chat(std::move(*id), contact));
  }
  for (const auto& group : groups) {
    auto id = tessarin_core::models::parse_jid<ChatId>(group.jid);
    if (!id) continue;
    // Also reached by a second bookmark for the same room, which then folds into the first.
    if (auto found = entries.find(group.jid); found != entries.end()) {
      merge_group_into_chat(found->second, group);
      continue;
    }
    order.push_back(group.jid);
    entries.emplace(group.jid, group_to_chat(std::move(*id), group));
  }
  std::vector<XmppChat> chats;
  chats.reserve(order.size());
  // Moving out of the map is fine because no key occurs twice in the order.
  for (const auto& jid : order) chats.push_back(std::move(entries.at(jid)));
  return chats;
}

std::vector<std::string> rooms_to_refresh(const std::vector<XmppChat>& chats,
                                          bool refresh_all_rooms) {
  std::vector<std::string> rooms;
  for (const auto& chat : chats) {
    if (!chat.is_group) continue;
    if (refresh_all_rooms || blank(chat.room_subject) || blank(chat.room_description)) {
      rooms.push_back(chat.id.str());
    }
  }
  return rooms;
}

std::string bare_part(std::string_view jid) {
  // Without a "/" find gives npos, and substr then takes the whole text: "a@x/phone" and "a@x"
  // both give "a@x".
  return std::string(jid.substr(0, jid.find('/')));
}

}  // namespace tessarin_app::chat::state::helpers
