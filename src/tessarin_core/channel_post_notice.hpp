#pragma once

// The notice of a new post of a followed channel. Part of tessarin_core::channel.

#include <cstdint>
#include <string>

namespace tessarin_core::channel {

// A new post of a followed channel.
struct ChannelPostNotice {
  // The channel's URI.
  std::string channel_id;
  std::string channel_title;
  // The item id.
  std::string post_id;
  // The post's title, else its summary.
  std::string title;
  // The channel avatar's file URL; may be empty.
  std::string photo;
  // Unix seconds.
  std::int64_t published_ts = 0;

  bool operator==(const ChannelPostNotice&) const = default;
};

}  // namespace tessarin_core::channel
