// The contact directory as lists: every roster contact of an account with its presence, and
// every bookmarked group chat with its chat state, each with its avatar file URL. Part of
// tessarin_data::db::roster.

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/presence.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::roster {
namespace {

namespace enums = tessarin_core::enums;

// What a contact's stored resources add up to.
struct PresenceSummary {
  // Away is the neutral start of the fold, since merge_presence gives it for any pair without a
  // stronger status. A summary exists only for a JID with at least one resource, so Offline comes
  // from the default of ContactRow instead.
  enums::PresenceStatus status = enums::PresenceStatus::Away;
  std::vector<std::string> client_names;
  std::string status_text;
  // Points into the list passed to summarise_presence, so it is valid only while that list lives
  // unchanged.
  const presence::StoredResource* best = nullptr;
};

std::unordered_map<std::string, PresenceSummary> summarise_presence(
    const std::vector<presence::StoredResource>& resources) {
  std::unordered_map<std::string, PresenceSummary> summaries;
  for (const presence::StoredResource& resource : resources) {
    PresenceSummary& summary = summaries[resource.jid.str()];
    // The status is folded over all resources, while the text comes from the best one alone. An
    // online resource of priority 5 and an away one of priority 10 give Online with the text of
    // the away one.
    summary.status = merge_presence(summary.status, resource.status);
    // The first of equals stays: the resources come by resource name.
    if (summary.best == nullptr ||
        std::pair(resource.priority, presence::status_rank(resource.status)) >
            std::pair(summary.best->priority, presence::status_rank(summary.best->status))) {
      // The pairs compare priority first and look at the status rank only when priorities are
      // equal. The comparison is strict, so a full tie leaves the earlier resource in place.
      summary.best = &resource;
      // Assigned even when the new best resource has no text. This clears the text of a weaker
      // resource, which must not show through.
      summary.status_text = resource.status_text.value_or(std::string());
    }
    if (resource.client_name && !resource.client_name->empty() &&
        std::ranges::find(summary.client_names, *resource.client_name) ==
            summary.client_names.end()) {
      // Names are kept in a vector to preserve the order met. Clients "A", "", "A", "B" leave "A"
      // and "B".
      summary.client_names.push_back(*resource.client_name);
    }
  }
  return summaries;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    // The separator depends on the text so far being non-empty, which works because
    // summarise_presence collects no empty names.
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The JIDs of one statement's rows; a statement that fails gives none.
std::unordered_set<std::string> jid_set_or_none(SQLite::Database& db, const char* text,
                                                const std::string& account) {
  std::unordered_set<std::string> jids;
  try {
    // Preparing is inside the try as well, because a missing table already fails there and not at
    // the first step.
    sql::Prepared query(db, text);
    sql::bind(*query, account);
    while (query->executeStep()) jids.insert(sql::text(*query, 0));
  } catch (const SQLite::Exception&) {
    // A failure in the middle of the rows discards those already read, so the result is either
    // complete or empty.
    jids.clear();
  }
  return jids;
}

// Gives each row the avatar URL of the JID that `jid` names (the lookup binds in bounded
// statements); a lookup that fails leaves the rows without one.
template <class Row>
void fill_listed_avatar_urls(SQLite::Database& db, const std::string& account,
                             std::vector<Row>& rows, std::string Row::*jid) {
  // The member pointer lets one function serve both lists: contacts are looked up by `jid`, groups
  // by `room_jid`. The row type only needs that string and an `avatar_url`.
  std::vector<std::string> jids;
  jids.reserve(rows.size());
  for (const Row& row : rows) jids.push_back(row.*jid);
  try {
    const auto urls = avatar::avatar_file_urls_bulk_with_policy(db, account, jids, false);
    // The lookup is finished before the first row is changed, so its failure cannot leave some
    // rows filled and others not. A JID missing from the result keeps its empty URL.
    for (Row& row : rows) {
      if (auto found = urls.find(row.*jid); found != urls.end()) row.avatar_url = found->second;
    }
  } catch (const SQLite::Exception&) {
    // The rows keep '' when the lookup failed.
  }
}

std::vector<ContactRow> load_contacts_on(SQLite::Database& db, const std::string& account) {
  // The outer COALESCE turns the NULL of three empty names into '', so the display name is always
  // a text.
  static const std::string roster_text =
      "SELECT r.jid, COALESCE(" + std::string(kDisplayNameSql) +
      ", '') AS display_name, r.local_nick\nFROM roster r WHERE r.account = ?1 ORDER BY r.jid";
  // This query stands outside any try, so its exception leaves the function and fails the load.
  // The later reads catch theirs.
  std::vector<ContactRow> contacts = sql::collect(
      db, roster_text.c_str(),
      [](SQLite::Statement& row) {
        return ContactRow{.jid = sql::text(row, 0),
                          .display_name = sql::text(row, 1),
                          .local_nick = sql::text(row, 2)};
      },
      account);

  // Declared outside the try because the summaries built from it hold pointers into it.
  std::vector<presence::StoredResource> resources;
  try {
    resources = presence::load_presence(db, account);
  } catch (const SQLite::Exception&) {
    resources.clear();
  }
  const auto summaries = summarise_presence(resources);
  const auto services = jid_set_or_none(
      db, "SELECT entity FROM entity_service WHERE account = ?1 AND is_service = 1", account);
  // The join matches account and capability version, so a feature counts only when the same
  // account has stored it for the version that the resource announced.
  const auto attention =
      jid_set_or_none(db,
                      "SELECT DISTINCT cp.jid FROM contact_presence cp"
                      " JOIN entity_caps ec ON ec.account = cp.account AND ec.ver = cp.caps_ver"
                      " WHERE cp.account = ?1 AND ec.feature = 'urn:xmpp:attention:0'",
                      account);

  for (ContactRow& contact : contacts) {
    // Looking up from the contacts' side ignores presences of JIDs outside the roster. A contact
    // without a summary keeps its defaults, Offline and empty texts.
    if (auto found = summaries.find(contact.jid); found != summaries.end()) {
      contact.presence_status = found->second.status;
      contact.client_names = joined_names(found->second.client_names);
      contact.status_text = found->second.status_text;
    }
    contact.is_service = services.contains(contact.jid);
    contact.supports_attention = attention.contains(contact.jid);
  }
  fill_listed_avatar_urls(db, account, contacts, &ContactRow::jid);
  return contacts;
}

}  // namespace

std::vector<GroupRow> load_groups(SQLite::Database& db, const std::string& account) {
  // The left join starts from the bookmarks, so a bookmark without a chat row still appears, and a
  // chat without a bookmark does not. The COALESCE calls give the missing chat columns their
  // defaults.
  return sql::collect(
      db,
      "SELECT b.room_jid, b.nick, b.autojoin,\n"
      "CASE WHEN COALESCE(c.name, '') != '' THEN c.name ELSE b.name END AS name,\n"
      "COALESCE(c.room_subject, '') AS room_subject,\n"
      "COALESCE(c.muc_connected, 0) AS muc_connected,\n"
      "COALESCE(c.muc_syncing, 0) AS muc_syncing,\n"
      "COALESCE(c.room_join_pending, 0) AS room_join_pending,\n"
      "c.notification_setting\n"
      "FROM bookmarks b\n"
      "LEFT JOIN chats c ON c.account = b.account AND c.id = b.room_jid\n"
      "WHERE b.account = ?1 ORDER BY b.room_jid",
      [](SQLite::Statement& row) {
        // The numbers below are positions in the SELECT list, so a column added in its middle
        // shifts all that follow.
        GroupRow group;
        group.room_jid = sql::text(row, 0);
        group.nick = sql::text(row, 1);
        group.autojoin = sql::integer(row, 2) != 0;
        group.name = sql::text(row, 3);
        group.room_subject = sql::text(row, 4);
        group.muc_connected = sql::integer(row, 5) != 0;
        group.muc_syncing = sql::integer(row, 6) != 0;
        group.room_join_pending = sql::integer(row, 7) != 0;
        // A NULL leaves the setting at none, and so does a word the conversion does not know.
        if (auto word = sql::optional_text(row, 8)) {
          group.notification_setting = enums::from_protocol<enums::NotificationSetting>(*word);
        }
        return group;
      },
      account);
}

rt::Task<base::Result<std::vector<ContactRow>>> load_contacts(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<ContactRow>> {
    return load_contacts_on(db, account);
  });
}

rt::Task<base::Result<std::vector<GroupRow>>> load_groups(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<GroupRow>> {
    // Passing the connection selects the overload above, which leaves the avatar URLs empty; the
    // next line fills them by room JID.
    std::vector<GroupRow> groups = load_groups(db, account);
    fill_listed_avatar_urls(db, account, groups, &GroupRow::room_jid);
    return groups;
  });
}

}  // namespace tessarin_data::db::roster
