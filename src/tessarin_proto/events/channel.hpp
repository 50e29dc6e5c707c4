#pragma once

// Events of followed publish-subscribe channels.

#include <string>
#include <string_view>

#include "tessarin_core/channel_post_notice.hpp"
#include "tessarin_data/db/channel.hpp"

namespace tessarin_proto::events {

struct ChannelUpdated {
  static constexpr std::string_view kName = "ChannelUpdated";
  tessarin_data::db::channel::Channel channel;
  // The channel avatar's file URL; empty when it has none.
  std::string photo;
};

struct ChannelRemoved {
  static constexpr std::string_view kName = "ChannelRemoved";
  // The channel's URI.
  std::string channel_id;
};

struct ChannelPostPublished {
  static constexpr std::string_view kName = "ChannelPostPublished";
  tessarin_core::channel::ChannelPostNotice notice;
};

// The list of discovered channels changed.
struct ChannelDiscoveryChanged {
  static constexpr std::string_view kName = "ChannelDiscoveryChanged";
};

}  // namespace tessarin_proto::events
