/*
 * Loads the contact list, the group list, the known JIDs and one contact's status from the
 * database, and turns rows into the entries the answers carry. Each loader opens a pool first and
 * then awaits its reads; the two snapshot loaders stop before that when the account is empty. The
 * list loaders answer with an empty result when something fails, while the status loader returns
 * the error. The status loader may also have the session fetch a last-seen time, after which it
 * reads the status from the database a second time.
 */
#include "tessarin_app/commands/chat_helpers.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/presence.hpp"
#include "tessarin_data/db/roster.hpp"

namespace tessarin_app::commands::helpers {
namespace {

// A contact whose last-seen time was checked this long ago is asked again.
constexpr std::int64_t kLastSeenRefreshSeconds = 3600;

// Taken by value so the strings can be moved out of the row; the row is spent afterwards. The
// designated initializers must follow the declaration order of ContactEntry.
ContactEntry contact_entry_from_row(tessarin_data::db::roster::ContactRow row) {
  return ContactEntry{
      .presence = row.presence_status,
      .jid = std::move(row.jid),
      .display_name = std::move(row.display_name),
      .avatar_url = std::move(row.avatar_url),
      .client_names = std::move(row.client_names),
      .status_text = std::move(row.status_text),
      .is_service = row.is_service,
      .supports_attention = row.supports_attention,
  };
}

GroupEntry group_entry_from_row(tessarin_data::db::roster::GroupRow row) {
  return GroupEntry{
      .room_jid = std::move(row.room_jid),
      .name = std::move(row.name),
      .avatar_url = std::move(row.avatar_url),
      .subject = std::move(row.room_subject),
      .connected = row.muc_connected,
      .syncing = row.muc_syncing,
      .join_pending = row.room_join_pending,
  };
}

}  // namespace

rt::Task<ContactsSnapshotResult> load_contacts_snapshot(std::string account) {
  ContactsSnapshotResult result;
  if (account.empty()) co_return result;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kChatHelpersLogTarget, "RequestContacts: db open failed: {}",
                    pool.error().to_string());
    co_return result;
  }
  auto loading = tessarin_data::db::roster::load_contacts(std::move(*pool), std::move(account));
  auto rows = co_await std::move(loading);
  // A failed read looks like an empty roster to the caller, and unlike a failed open it is not
  // logged here.
  if (!rows) co_return result;
  result.contacts.reserve(rows->size());
  for (auto& row : *rows) result.contacts.push_back(contact_entry_from_row(std::move(row)));
  co_return result;
}

rt::Task<GroupsSnapshotResult> load_groups_snapshot(std::string account) {
  GroupsSnapshotResult result;
  if (account.empty()) co_return result;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kChatHelpersLogTarget, "RequestGroups: db open failed: {}",
                    pool.error().to_string());
    co_return result;
  }
  auto loading = tessarin_data::db::roster::load_groups(std::move(*pool), std::move(account));
  auto rows = co_await std::move(loading);
  if (!rows) co_return result;
  result.groups.reserve(rows->size());
  for (auto& row : *rows) result.groups.push_back(group_entry_from_row(std::move(row)));
  co_return result;
}

rt::Task<tessarin_core::models::KnownJidsPayload> load_known_jids_payload(std::string account) {
  tessarin_core::models::KnownJidsPayload result;
  // An empty account is not screened out here, unlike in the two snapshots: the query then runs
  // with the empty string bound.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kChatHelpersLogTarget, "RequestKnownJids db open failed: {}",
                    pool.error().to_string());
    co_return result;
  }
  // The lambda borrows `account` by reference. That holds because the parameter lives in this
  // coroutine's frame, which stays alive while the read is awaited below.
  auto reading = pool->run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    // UNION, not UNION ALL, is what drops repeats: a JID found in both the roster and a member
    // list comes back once. One bind of ?1 serves the three selects.
    SQLite::Statement query(db,
                            "SELECT jid FROM roster WHERE account = ?1\n"
                            "         UNION\n"
                            "         SELECT room_jid FROM bookmarks WHERE account = ?1\n"
                            "         UNION\n"
                            "         SELECT member_jid FROM muc_members WHERE account = ?1");
    query.bind(1, account);
    std::vector<std::string> jids;
    while (query.executeStep()) jids.push_back(query.getColumn(0).getString());
    return jids;
  });
  auto jids = co_await std::move(reading);
  if (!jids) {
    base::log::warn(kChatHelpersLogTarget, "RequestKnownJids query failed: {}",
                    jids.error().to_string());
    co_return result;
  }
  result.jids = std::move(*jids);
  co_return result;
}

rt::Task<base::Result<std::optional<tessarin_core::models::ContactStatus>>> load_contact_status(
    XmppRecipient<tessarin_session::actor::messages::FetchLastSeen> fetch_last_seen,
    std::string account, xmpp::BareJid jid, bool refresh) {
  using tessarin_core::models::ContactStatus;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  auto asking = tessarin_data::db::chat::chat_is_group(*pool, account, jid.str());
  auto is_group = co_await std::move(asking);
  if (!is_group) co_return std::move(is_group.error());
  if (*is_group) co_return std::optional<ContactStatus>();
  auto reading = tessarin_data::db::presence::contact_status(*pool, account, jid.str());
  auto status = co_await std::move(reading);
  if (!status) co_return std::move(status.error());
  // The stored status is final unless a refresh was asked for, the session offers the fetch and
  // the contact is offline. If one of these is missing, the session is not asked.
  if (!refresh || !fetch_last_seen ||
      !std::holds_alternative<ContactStatus::Offline>(status->value)) {
    co_return std::optional<ContactStatus>(std::move(*status));
  }
  auto checking = pool->run([&](SQLite::Database& db) -> base::Result<std::optional<std::int64_t>> {
    SQLite::Statement query(
        db, "SELECT checked_at FROM contact_last_seen WHERE account = ?1 AND jid = ?2");
    query.bind(1, account);
    query.bind(2, jid.str());
    // No row means the time was never checked. The empty optional keeps that apart from a failed
    // query and leads to the fetch below.
    if (!query.executeStep()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(query.getColumn(0).getInt64());
  });
  auto checked_at = co_await std::move(checking);
  if (!checked_at) co_return std::move(checked_at.error());
  // One `*` opens the Result, the second the optional. With now at 10000, a check at 6401 is 3599
  // seconds old and the stored status stands; one at 6400 is 3600 seconds old and the contact is
  // asked.
  if (*checked_at && tessarin_core::time::now_unix() - **checked_at < kLastSeenRefreshSeconds) {
    co_return std::optional<ContactStatus>(std::move(*status));
  }
  auto fetching =
      ask_session(fetch_last_seen, tessarin_session::actor::messages::FetchLastSeen{.jid = jid});
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::move(fetched.error());
  // The fetch's answer is tested for failure but its value is not used, so the status has to be
  // read again to pick up a change in the database.
  auto rereading = tessarin_data::db::presence::contact_status(*pool, account, jid.str());
  auto refreshed = co_await std::move(rereading);
  if (!refreshed) co_return std::move(refreshed.error());
  co_return std::optional<ContactStatus>(std::move(*refreshed));
}

}  // namespace tessarin_app::commands::helpers
