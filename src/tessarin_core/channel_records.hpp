#pragma once

// The address of a publish-subscribe channel and the notice of a new post. Part of
// tessarin_core::channel.

#include <cstdint>
#include <string>
#include <variant>

namespace tessarin_core::channel {

// One channel: the microblog of a JID or a node on a publish-subscribe service.
struct ChannelAddress {
  // The node "urn:xmpp:microblog:0" on `jid`.
  struct Blog {
    std::string jid;
    bool operator==(const Blog&) const = default;
  };
  struct Community {
    std::string service;
    std::string node;
    bool operator==(const Community&) const = default;
  };

  std::variant<Blog, Community> value;

  bool operator==(const ChannelAddress&) const = default;
};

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
