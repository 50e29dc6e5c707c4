#pragma once

// The commands that fetch for the open chat (commands/media_fetch.cpp): a message's attachment
// made a local file in the media cache, announced as MessageMediaUpdated through the command
// actor's own relay, with its bytes counted under "downloads" for the chat; and the preview of a
// link being composed, fetched behind the private-address guard. Both answer at once with a
// task, so several run beside the other commands; neither touches the database but to tell a
// room from a contact.

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/media.hpp"

namespace tessarin_app::commands {

class MediaFetch {
 public:
  rt::Task<tessarin_core::models::DownloadMediaPayload> handle(messages::DownloadMediaRequested m,
                                                               CommandContext& ctx);
  rt::Task<tessarin_core::models::LinkPreviewFetchPayload> handle(
      messages::FetchLinkPreviewRequested m, CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
