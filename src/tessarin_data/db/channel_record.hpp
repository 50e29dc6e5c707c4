#pragma once

// The stored state of one followed channel. Part of tessarin_data::db::channel.

#include <cstdint>
#include <string>

#include "tessarin_core/channel.hpp"
#include "tessarin_core/enums.hpp"

namespace tessarin_data::db::channel {

struct Channel {
  tessarin_core::channel::ChannelAddress address;
  std::string title;
  std::string description;
  tessarin_core::enums::ChannelSubscription subscription =
      tessarin_core::enums::ChannelSubscription::None;
  // Items not read yet.
  std::int64_t unread_count = 0;
  // Published time of the newest item; 0 without items.
  std::int64_t last_item_ts = 0;
  // Title of the newest item; empty without items.
  std::string last_item_title;
  std::int64_t followed_at = 0;
  std::int64_t meta_fetched_ts = 0;

  bool operator==(const Channel&) const = default;
};

}  // namespace tessarin_data::db::channel
