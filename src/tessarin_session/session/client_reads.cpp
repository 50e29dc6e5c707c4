// The session client's reads of the database: history pages, the chats to mark read, and the
// contact directory.

#include <charconv>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_session::session {
namespace {

namespace message_store = tessarin_data::db::message;
using tessarin_core::models::XmppMessage;

}  // namespace

std::optional<std::int64_t> history_after_ts(const std::map<std::string, std::string>& params) {
  auto found = params.find("after_ts");
  if (found == params.end()) return std::nullopt;
  std::string_view text = found->second;
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text, since from_chars stops quietly at the first
  // foreign character: "12a" would otherwise pass as 12. An out-of-range number such as
  // "9223372036854775808" sets the error code and also yields none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

tessarin_proto::models::Contact contact_row_to_contact(tessarin_data::db::roster::ContactRow row) {
  // Filled by position, so the order must follow the field order of Contact; swapping fields of
  // the same type would still compile.
  return {std::move(row.jid), std::move(row.display_name), std::move(row.avatar_url)};
}

tessarin_proto::models::Group group_row_to_group(tessarin_data::db::roster::GroupRow row) {
  return {
      .jid = std::move(row.room_jid),
      .name = std::move(row.name),
      .subject = std::move(row.room_subject),
      .nick = std::move(row.nick),
      .photo = std::move(row.avatar_url),
      .autojoin = row.autojoin,
      .muc_connected = row.muc_connected,
      .muc_syncing = row.muc_syncing,
      .room_join_pending = row.room_join_pending,
      .notification_setting = row.notification_setting,
  };
}

rt::Task<base::Result<std::vector<XmppMessage>>> Client::history_get_for_session(
    std::string chat_id, std::int64_t limit, std::map<std::string, std::string> params) const {
  // The pool and account are copied into the frame because the client may be gone after the first
  // suspension. From here on the members are not touched.
  const tessarin_data::db::Pool pool = read_pool_;
  const std::string account = account_;
  message_store::PageAnchor anchor{.limit = limit};

  // This branch returns on its own, which is how "after_ts" wins over "before_uid". Its page is
  // passed on in the order the store gives, without the reversal done below.
  if (auto after = history_after_ts(params)) {
    anchor.ts = *after;
    auto reading = message_store::load_messages_after(pool, account, chat_id, anchor);
    auto page = co_await std::move(reading);
    if (!page) co_return std::move(page.error()).context("history_get_for_session db error");
    co_return std::move(*page);
  }

  if (auto before = params.find("before_uid"); before != params.end()) {
    auto loading = message_store::load_message_by_id(pool, account, chat_id, before->second);
    auto loaded = co_await std::move(loading);
    // Two checks: the outer one for a failed query, the inner one for a query that found no
    // message. The anchor takes the stored message's own id, because "before_uid" may have been a
    // stanza or origin id.
    if (loaded && *loaded) {
      anchor.ts = (*loaded)->timestamp_unix;
      anchor.uid = (*loaded)->id;
    } else {
      // Not fatal: the anchor still holds only the limit, so the read below falls back to the
      // newest page.
      base::log::warn(
          kLogTarget, "history_get_for_session: load_message_by_id failed uid={} err={}",
          before->second, loaded ? std::string("message not found") : loaded.error().to_string());
    }
  }
  auto reading = message_store::load_messages_before(pool, account, chat_id, anchor);
  auto page = co_await std::move(reading);
  if (!page) co_return std::move(page.error()).context("history_get_for_session db error");
  // The store gives a page oldest first; this one goes newest first.
  std::ranges::reverse(*page);
  co_return std::move(*page);
}

rt::Task<base::Result<void>> Client::mark_all_chats_read() const {
  // A full copy in the coroutine frame, because the loop below suspends once per chat and still
  // needs the pools, account and recipients. The query lambda captures it by reference, which
  // holds since the frame outlives the awaited read.
  const Client client = *this;
  auto reading = client.read_pool_.run([&](SQLite::Database& db)
                                           -> base::Result<std::vector<std::string>> {
    return tessarin_data::db::sql::collect(
        db,
        "SELECT id, unread_count, has_mention FROM chats WHERE account = ?1 AND unread_count > 0",
        [](SQLite::Statement& row) { return tessarin_data::db::sql::text(row, 0); },
        client.account_);
  });
  auto unread = co_await std::move(reading);
  if (!unread) co_return std::move(unread.error()).context("mark_all_chats_read db error");
  // With nothing unread, the query for the newest messages is skipped.
  if (unread->empty()) co_return base::ok();

  auto newest_reading = message_store::last_message_per_chat(client.read_pool_, client.account_);
  auto newest = co_await std::move(newest_reading);
  if (!newest) co_return std::move(newest.error()).context("mark_all_chats_read db error");
  std::unordered_map<std::string, std::string> newest_uid;
  // emplace keeps the first row of a chat id and ignores a later one with the same id.
  for (auto& row : *newest) newest_uid.emplace(std::move(row.chat_id), std::move(row.uid));

  for (const std::string& chat : *unread) {
    auto found = newest_uid.find(chat);
    // Nothing stored to mark.
    if (found == newest_uid.end()) continue;
    // Chats are handled one after another, each answer awaited before the next request goes out. A
    // stored chat id that does not parse fails only its own turn.
    auto marking = client.mark_displayed(chat, found->second);
    auto marked = co_await std::move(marking);
    // Two kinds of failure end up in one text: a request that could not be made or delivered, and
    // an answer whose success flag is false. An empty text means there is nothing to log, and in
    // either case the loop goes on.
    std::string error;
    if (!marked) {
      error = marked.error().to_string();
    } else if (!marked->success) {
      error = marked->message;
    }
    if (!error.empty()) {
      base::log::debug(kLogTarget, "mark_all_chats_read: mark_displayed failed for {}: {}", chat,
                       error);
    }
  }
  co_return base::ok();
}

rt::Task<base::Result<std::vector<tessarin_proto::models::Contact>>> Client::get_contacts() const {
  // Members are used only to start the query; after the suspension the work is on local rows. A
  // failure is passed on without added context.
  auto loading = tessarin_data::db::roster::load_contacts(read_pool_, account_);
  auto rows = co_await std::move(loading);
  if (!rows) co_return std::move(rows.error());
  std::vector<tessarin_proto::models::Contact> contacts;
  contacts.reserve(rows->size());
  for (auto& row : *rows) contacts.push_back(contact_row_to_contact(std::move(row)));
  co_return contacts;
}

rt::Task<base::Result<std::vector<tessarin_proto::models::Group>>> Client::get_groups() const {
  auto loading = tessarin_data::db::roster::load_groups(read_pool_, account_);
  auto rows = co_await std::move(loading);
  if (!rows) co_return std::move(rows.error());
  std::vector<tessarin_proto::models::Group> groups;
  groups.reserve(rows->size());
  // Each row is moved from, so rows holds only emptied entries afterwards; the groups keep the
  // order in which load_groups returned them.
  for (auto& row : *rows) groups.push_back(group_row_to_group(std::move(row)));
  co_return groups;
}

}  // namespace tessarin_session::session
