/*
 * Stores which channels an account follows, marks their items read and finds their avatars. The
 * functions that take an address first turn it into the (service, node) pair that keys the tables,
 * then run their SQL through the pool. Channel loads share one query text, and `channel_from_row`
 * turns its rows into values by column name, so the two must change together. Avatar URLs take two
 * paths: a blog goes through its owner's avatar, a community through a stored hash and the image
 * store.
 */
#include "tessarin_data/db/channel.hpp"

#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::channel {
namespace {

namespace enums = tessarin_core::enums;

// The (service, node) a channel is stored under.
std::pair<std::string, std::string> channel_row_key(const ChannelAddress& address) {
  // A blog has no node of its own, so the fixed microblog node fills the second part: a blog of
  // ann@x is keyed as (ann@x, kMicroblogNode). Every read and write must build its key here, or it
  // would miss rows stored by the others.
  if (const auto* blog = std::get_if<ChannelAddress::Blog>(&address.value)) {
    return {blog->jid, std::string(tessarin_core::channel::kMicroblogNode)};
  }
  const auto& community = std::get<ChannelAddress::Community>(address.value);
  return {community.service, community.node};
}

// A macro rather than a constant, so that each load can append its WHERE clause by joining string
// literals. The clause must use the alias `c`. Both "last item" subqueries sort alike, so time and
// title come from the same item: with published times 5, 9 and 9 in rowid order, both take the
// third. COALESCE turns the NULL of a channel without items into 0 or the empty text.
#define TESSARIN_CHANNEL_QUERY                                                    \
  "SELECT c.service_jid, c.node, c.title, c.description,\n"                       \
  "c.subscription, c.followed_at, c.meta_fetched_ts,\n"                           \
  "(SELECT COUNT(*) FROM channel_items i\n"                                       \
  "WHERE i.account = c.account AND i.service_jid = c.service_jid\n"               \
  "AND i.node = c.node AND i.read = 0) AS unread_count,\n"                        \
  "COALESCE((SELECT i.published_ts FROM channel_items i\n"                        \
  "WHERE i.account = c.account AND i.service_jid = c.service_jid\n"               \
  "AND i.node = c.node\n"                                                         \
  "ORDER BY i.published_ts DESC, i.rowid DESC LIMIT 1), 0) AS last_item_ts,\n"    \
  "COALESCE((SELECT i.title FROM channel_items i\n"                               \
  "WHERE i.account = c.account AND i.service_jid = c.service_jid\n"               \
  "AND i.node = c.node\n"                                                         \
  "ORDER BY i.published_ts DESC, i.rowid DESC LIMIT 1), '') AS last_item_title\n" \
  "FROM channels c"

// No row and a row with an empty hash are different answers: the second still carries its fetch
// time. It takes an open database so that callers can use it inside their own pool run.
std::optional<std::pair<std::string, std::int64_t>> channel_avatar_row(
    SQLite::Database& db, const std::string& account,
    const std::pair<std::string, std::string>& key) {
  return sql::first(
      db,
      "SELECT hash, fetched_ts FROM channel_avatars\n"
      "WHERE account = ?1 AND service_jid = ?2 AND node = ?3",
      [](SQLite::Statement& row) { return std::pair(sql::text(row, 0), sql::integer(row, 1)); },
      account, key.first, key.second);
}

}  // namespace

// Columns are found by name, so a query passed here needs the same names, including the aliases
// unread_count, last_item_ts and last_item_title. The address is rebuilt from the stored pair.
Channel channel_from_row(SQLite::Statement& row) {
  return Channel{
      .address = ChannelAddress::make(row.getColumn("service_jid").getString(),
                                      row.getColumn("node").getString()),
      .title = row.getColumn("title").getString(),
      .description = row.getColumn("description").getString(),
      .subscription = enums::from_protocol<enums::ChannelSubscription>(
          row.getColumn("subscription").getString()),
      .unread_count = row.getColumn("unread_count").getInt64(),
      .last_item_ts = row.getColumn("last_item_ts").getInt64(),
      .last_item_title = row.getColumn("last_item_title").getString(),
      .followed_at = row.getColumn("followed_at").getInt64(),
      .meta_fetched_ts = row.getColumn("meta_fetched_ts").getInt64(),
  };
}

std::vector<ChannelItem> read_channel_items(SQLite::Statement& rows) {
  std::vector<ChannelItem> items;
  // Steps before it reads, so a row the caller has already stepped to is not in the result.
  // Parameters must be bound beforehand.
  while (rows.executeStep()) {
    items.push_back(ChannelItem{
        .item_id = rows.getColumn("item_id").getString(),
        .title = rows.getColumn("title").getString(),
        .summary = rows.getColumn("summary").getString(),
        .body = rows.getColumn("body").getString(),
        .content_type = rows.getColumn("content_type").getString(),
        .author_name = rows.getColumn("author_name").getString(),
        .author_jid = rows.getColumn("author_jid").getString(),
        .link = rows.getColumn("link").getString(),
        .published_ts = rows.getColumn("published_ts").getInt64(),
        .read = rows.getColumn("read").getInt64() != 0,
    });
  }
  return items;
}

rt::Task<base::Result<std::optional<Channel>>> load_channel(Pool pool, std::string account,
                                                            ChannelAddress address) {
  // Computed outside the lambda and kept in the coroutine frame, since the lambda only refers to
  // it.
  const auto key = channel_row_key(address);
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<Channel>> {
    return sql::first(
        db, TESSARIN_CHANNEL_QUERY " WHERE c.account = ?1 AND c.service_jid = ?2 AND c.node = ?3",
        channel_from_row, account, key.first, key.second);
  });
}

rt::Task<base::Result<std::vector<Channel>>> load_channels(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<Channel>> {
    return sql::collect(db, TESSARIN_CHANNEL_QUERY " WHERE c.account = ?1 ORDER BY c.title, c.node",
                        channel_from_row, account);
  });
}

#undef TESSARIN_CHANNEL_QUERY

rt::Task<base::Result<void>> add_channel(Pool pool, std::string account, ChannelAddress address,
                                         std::string title, std::int64_t now) {
  const auto key = channel_row_key(address);
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // On conflict the new title and `now` are dropped and the call still succeeds, so the caller
    // cannot tell a new channel from one already followed.
    sql::execute(db,
                 "INSERT INTO channels (account, service_jid, node, title, followed_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                 "ON CONFLICT (account, service_jid, node) DO NOTHING",
                 account, key.first, key.second, title, now);
    return base::ok();
  });
}

rt::Task<base::Result<void>> remove_channel(Pool pool, std::string account,
                                            ChannelAddress address) {
  const auto key = channel_row_key(address);
  // Both deletes commit together: a failure in the second must not leave a followed channel that
  // has lost its items.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "DELETE FROM channel_items WHERE account = ?1 AND service_jid = ?2 AND node = ?3",
                 account, key.first, key.second);
    sql::execute(db, "DELETE FROM channels WHERE account = ?1 AND service_jid = ?2 AND node = ?3",
                 account, key.first, key.second);
    return base::ok();
  });
}

rt::Task<base::Result<void>> mark_read(Pool pool, std::string account, ChannelAddress address) {
  const auto key = channel_row_key(address);
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The `read = 0` condition leaves rows that are already read untouched. No counter needs
    // updating, because the next load counts the unread rows again.
    sql::execute(db,
                 "UPDATE channel_items SET read = 1\n"
                 "WHERE account = ?1 AND service_jid = ?2 AND node = ?3 AND read = 0",
                 account, key.first, key.second);
    return base::ok();
  });
}

rt::Task<base::Result<void>> set_channel_avatar(Pool pool, std::string account,
                                                ChannelAddress address, std::string hash,
                                                std::int64_t now) {
  const auto key = channel_row_key(address);
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // A second call replaces hash and time together. Storing an empty hash therefore records that
    // a fetch at `now` found no avatar.
    sql::execute(db,
                 "INSERT INTO channel_avatars (account, service_jid, node, hash, fetched_ts)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                 "ON CONFLICT (account, service_jid, node)\n"
                 "DO UPDATE SET hash = excluded.hash, fetched_ts = excluded.fetched_ts",
                 account, key.first, key.second, hash, now);
    return base::ok();
  });
}

rt::Task<base::Result<std::optional<std::pair<std::string, std::int64_t>>>> load_channel_avatar(
    Pool pool, std::string account, ChannelAddress address) {
  using Stored = std::optional<std::pair<std::string, std::int64_t>>;
  const auto key = channel_row_key(address);
  // Passes a row with an empty hash on as it is, unlike `channel_avatar_url`, so a caller can
  // still see when the avatar was last fetched.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<Stored> {
    return channel_avatar_row(db, account, key);
  });
}

rt::Task<base::Result<std::string>> channel_avatar_url(Pool pool, std::string account,
                                                       ChannelAddress address) {
  // A blog's avatar is that of the contact who owns it, so a row in channel_avatars is not
  // consulted for this address.
  if (const auto* blog = std::get_if<ChannelAddress::Blog>(&address.value)) {
    auto looking = avatar::avatar_file_url(pool, account, blog->jid);
    co_return co_await std::move(looking);
  }
  const auto key = channel_row_key(address);
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
    auto stored = channel_avatar_row(db, account, key);
    // For the URL, a missing row and an empty hash mean the same: no image.
    if (!stored || stored->first.empty()) return std::nullopt;
    return std::move(stored->first);
  });
  // The read has to finish before `account` is moved below, because the lambda refers to it.
  auto hash = co_await std::move(reading);
  // A failed read is passed on as an error, while a channel without an avatar is a success with
  // the empty text.
  if (!hash) co_return std::move(hash.error());
  if (!*hash) co_return std::string();
  // The channel's image is cached as a contact's would be, without the occupant policy.
  auto locating =
      avatar::stored_image_file_url(std::move(pool), std::move(account), std::move(**hash), false);
  co_return co_await std::move(locating);
}

}  // namespace tessarin_data::db::channel
