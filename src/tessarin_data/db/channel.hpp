#pragma once

// The publish-subscribe channels each account follows (`channels`), their avatars
// (`channel_avatars`) and the items read back from `channel_items`, whose rows the item
// storage writes. Part of tessarin_data::db::channel (with channel_server and
// discovered_channel). A channel's unread count is never stored: each load counts its unread
// items. An address is stored as (service, node): a blog as (its JID, the microblog node).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/channel.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/pool.hpp"

namespace SQLite {
class Statement;
}

namespace tessarin_data::db::channel {

// The stored state of one followed channel.
struct Channel {
  tessarin_core::channel::ChannelAddress address;
  std::string title;
  std::string description;
  tessarin_core::enums::ChannelSubscription subscription =
      tessarin_core::enums::ChannelSubscription::None;
  // Items not read yet.
  std::int64_t unread_count = 0;
  // Published time of the newest item (the last inserted of equals); 0 without items.
  std::int64_t last_item_ts = 0;
  // Title of the newest item; empty without items.
  std::string last_item_title;
  std::int64_t followed_at = 0;
  std::int64_t meta_fetched_ts = 0;

  bool operator==(const Channel&) const = default;
};

// One post of a channel.
struct ChannelItem {
  std::string item_id;
  std::string title;
  std::string summary;
  std::string body;
  std::string content_type;
  std::string author_name;
  std::string author_jid;
  std::string link;
  std::int64_t published_ts = 0;
  bool read = false;

  bool operator==(const ChannelItem&) const = default;
};

using tessarin_core::channel::ChannelAddress;

// None when the account does not follow it.
rt::Task<base::Result<std::optional<Channel>>> load_channel(Pool pool, std::string account,
                                                            ChannelAddress address);
// Every channel of the account by title, then node (byte order).
rt::Task<base::Result<std::vector<Channel>>> load_channels(Pool pool, std::string account);
// Follows the channel from `now` (Unix seconds); a followed one keeps all it has.
rt::Task<base::Result<void>> add_channel(Pool pool, std::string account, ChannelAddress address,
                                         std::string title, std::int64_t now);
// Deletes the channel and its items in one transaction; its avatar row stays.
rt::Task<base::Result<void>> remove_channel(Pool pool, std::string account, ChannelAddress address);
// Marks every item of the channel read.
rt::Task<base::Result<void>> mark_read(Pool pool, std::string account, ChannelAddress address);
// The avatar's hash (empty: none) fetched at `now`.
rt::Task<base::Result<void>> set_channel_avatar(Pool pool, std::string account,
                                                ChannelAddress address, std::string hash,
                                                std::int64_t now);
// The avatar's hash and when it was fetched; none without a row.
rt::Task<base::Result<std::optional<std::pair<std::string, std::int64_t>>>> load_channel_avatar(
    Pool pool, std::string account, ChannelAddress address);
// The file URL of the channel's avatar: a blog shows its owner's avatar; a community its own
// stored image, written to the cache. The empty text when there is none.
rt::Task<base::Result<std::string>> channel_avatar_url(Pool pool, std::string account,
                                                       ChannelAddress address);

// A row of the channel query.
Channel channel_from_row(SQLite::Statement& row);
// The remaining rows of an item listing (columns item_id, title, summary, body, content_type,
// author_name, author_jid, link, published_ts, read), in their order.
std::vector<ChannelItem> read_channel_items(SQLite::Statement& rows);

}  // namespace tessarin_data::db::channel
