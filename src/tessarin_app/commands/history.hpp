#pragma once

// The history commands (commands/history.cpp): a page of a chat's history (published as
// MessageHistoryReceived, answered with counts), the rows that arrived behind the open view's
// back, a window around a message and the rows after it (answered with the rows), and the quote
// of a reply. Pages, windows and newer rows run under the suspend token and keep the chat's
// paging state through messages to the command actor itself; a cancelled or failed fetch
// changes none of it.

#include <optional>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/messages/history.hpp"

namespace tessarin_app::commands {

class History {
 public:
  rt::Task<base::Result<messages::HistoryPageResult>> handle(messages::RequestChatHistory m,
                                                             CommandContext& ctx);
  rt::Task<void> handle(messages::RefreshChatTail m, CommandContext& ctx);
  rt::Task<base::Result<std::optional<messages::ReplyContextBody>>> handle(
      messages::RequestReplyBodyFromHistory m, CommandContext& ctx);
  rt::Task<base::Result<messages::HistoryRows>> handle(messages::RequestHistoryWindow m,
                                                       CommandContext& ctx);
  rt::Task<base::Result<messages::HistoryRows>> handle(messages::RequestNewerHistory m,
                                                       CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
