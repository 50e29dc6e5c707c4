#pragma once

// Channels (publish-subscribe nodes read like feeds): browsing services, node avatars, blogs,
// following, unfollowing and refreshing, the followed channels for the chat list, and the
// stored items with their read state. Channels are named by their URI
// (ChannelAddress::to_uri).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands {

// One followed channel of the chat list.
struct ChannelEntry {
  std::int64_t unread_count = 0;
  // Unix seconds; 0 without items.
  std::int64_t last_item_ts = 0;
  std::string channel_id;
  std::string name;
  std::string subtitle;
  std::string description;
  // File URL; empty for none.
  std::string avatar;
  std::string last_item_title;
  tessarin_core::enums::ChannelSubscription subscription =
      tessarin_core::enums::ChannelSubscription::None;
  bool is_blog = false;
  bool operator==(const ChannelEntry&) const = default;
};

struct ChannelsSnapshotResult {
  std::vector<ChannelEntry> channels;
  bool operator==(const ChannelsSnapshotResult&) const = default;
};

// One stored item of a channel.
struct ChannelItemEntry {
  // Unix seconds.
  std::int64_t published_ts = 0;
  std::string item_id;
  std::string title;
  std::string summary;
  std::string body;
  std::string content_type;
  std::string author_name;
  std::string author_jid;
  std::string link;
  bool read = false;
  bool operator==(const ChannelItemEntry&) const = default;
};

// One page of a channel, newest first.
struct ChannelItemsResult {
  // The channel's unread items; 0 when it is not stored.
  std::int64_t unread_count = 0;
  std::vector<ChannelItemEntry> items;
  // File URL; empty for none.
  std::string avatar;
  bool operator==(const ChannelItemsResult&) const = default;
};

struct ChannelItemResult {
  std::optional<ChannelItemEntry> item;
  bool operator==(const ChannelItemResult&) const = default;
};

}  // namespace tessarin_app::commands

namespace tessarin_app::commands::messages {

// ---- Directory ----

struct RequestChannelBrowse {
  std::string service;
  using Reply = tessarin_core::models::ChannelBrowsePayload;
};

struct RequestChannelNodeAvatar {
  std::string service;
  std::string node;
  using Reply = tessarin_core::models::ChannelNodeAvatarPayload;
};

struct RequestContactHasBlog {
  xmpp::BareJid jid;
  using Reply = tessarin_core::models::ContactBlogPayload;
};

struct FollowChannelRequested {
  std::string service;
  std::string node;
  using Reply = tessarin_core::models::FollowChannelPayload;
};

struct UnfollowChannelRequested {
  std::string channel_id;
  using Reply = tessarin_core::controller::SimpleResponse;
};

struct RefreshChannelRequested {
  std::string channel_id;
};

struct RequestChannels {
  using Reply = ChannelsSnapshotResult;
};

// ---- Items and read state ----

// A page of `limit` items, newest first. The first page has neither cursor; a later one names
// the last row shown: its time, and its item id so that items sharing that time are not lost.
struct RequestChannelItems {
  std::string channel_id;
  std::optional<std::int64_t> before_ts;
  std::int64_t limit = 0;
  std::optional<std::string> before_item_id;
  using Reply = ChannelItemsResult;
};

struct RequestChannelItem {
  std::string channel_id;
  std::string item_id;
  using Reply = ChannelItemResult;
};

struct MarkChannelItemRead {
  std::string channel_id;
  std::string item_id;
};

struct MarkChannelRead {
  std::string channel_id;
};

}  // namespace tessarin_app::commands::messages
