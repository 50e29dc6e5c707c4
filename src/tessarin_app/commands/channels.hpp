#pragma once

// The channel commands (commands/channels.cpp): browsing services and node avatars, blogs,
// following, unfollowing and refreshing through the session; the followed channels, their
// stored items and read state from the database.

#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_data/db/channel.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::commands {

namespace handlers_chat {

// Announces the channel's fresh read state (ChannelUpdated) with its avatar.
rt::Task<void> publish_channel_read(tessarin_data::db::channel::Channel channel,
                                    std::string account,
                                    rt::Addr<tessarin_proto::events::EventBus> bus);

}  // namespace handlers_chat

namespace helpers {

// The followed channels for the chat list; empty without an account.
rt::Task<ChannelsSnapshotResult> load_channels_snapshot(std::string account);
// One page of a channel's items, newest first: those after the page's cursor (see
// RequestChannelItems).
rt::Task<ChannelItemsResult> load_channel_items(std::string account,
                                                messages::RequestChannelItems request);
rt::Task<ChannelItemResult> load_channel_item(std::string account, std::string channel_id,
                                              std::string item_id);

}  // namespace helpers

class Channels {
 public:
  rt::Task<tessarin_core::models::ChannelBrowsePayload> handle(messages::RequestChannelBrowse m,
                                                               CommandContext& ctx);
  rt::Task<tessarin_core::models::ChannelNodeAvatarPayload> handle(
      messages::RequestChannelNodeAvatar m, CommandContext& ctx);
  rt::Task<tessarin_core::models::ContactBlogPayload> handle(messages::RequestContactHasBlog m,
                                                             CommandContext& ctx);
  rt::Task<tessarin_core::models::FollowChannelPayload> handle(messages::FollowChannelRequested m,
                                                               CommandContext& ctx);
  rt::Task<tessarin_core::controller::SimpleResponse> handle(messages::UnfollowChannelRequested m,
                                                             CommandContext& ctx);
  void handle(messages::RefreshChannelRequested m, CommandContext& ctx);
  rt::Task<ChannelsSnapshotResult> handle(messages::RequestChannels m, CommandContext& ctx);
  rt::Task<ChannelItemsResult> handle(messages::RequestChannelItems m, CommandContext& ctx);
  rt::Task<ChannelItemResult> handle(messages::RequestChannelItem m, CommandContext& ctx);
  void handle(messages::MarkChannelItemRead m, CommandContext& ctx);
  void handle(messages::MarkChannelRead m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
