#pragma once

// Recording a stored message in its chat's row and telling the process what changed: the
// chat itself when its row is new, its unread count on request. Part of
// tessarin_proto::ops::chat.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/chat_record.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_proto::ops::chat {

using tessarin_data::db::chat::ChatRecordOutcome;

// One account's chat context, built by the caller for its calls. The tasks take copies of
// what they need, so the context may end before they do.
struct AccountCtx {
  tessarin_data::db::Pool pool;
  rt::Addr<events::EventBus> events;
  std::string account;

  // Records the message in its chat's row (see record_chat_from_message: `bump_unread` lets
  // it count as new and raise the mention flag) and publishes ChatUpdated when the row is new.
  // A failing chat load after the write is the call's error, the row staying written.
  rt::Task<base::Result<ChatRecordOutcome>> record_chat(tessarin_core::models::XmppMessage message,
                                                        std::optional<bool> is_group,
                                                        bool bump_unread) const;

  // Recounts the chat's unread messages and publishes ChatUnreadCountUpdated, unless a
  // displayed marker of the chat waits for its message. Failures are logged.
  rt::Task<void> publish_unread_count(tessarin_core::models::ChatId chat) const;
};

}  // namespace tessarin_proto::ops::chat
