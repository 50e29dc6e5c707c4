#pragma once

// The history of the open chat: pages served from the store (and the server's archive), the
// rows that arrived behind the view's back, a window around one message, newer rows after a
// window, and the quote of a reply. Pages and tail refreshes publish their rows as
// MessageHistoryReceived and answer only counts; windows and newer rows answer their rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/message.hpp"

namespace tessarin_app::commands::messages {

enum class HistoryLoadKind : std::uint8_t { Initial = 0, Older = 1 };

// "Initial" or "Older".
constexpr std::string_view debug_name(HistoryLoadKind kind) {
  return kind == HistoryLoadKind::Initial ? "Initial" : "Older";
}

struct HistoryPageResult {
  std::uint32_t received = 0;
  // Neither the store nor the archive holds anything older.
  bool exhausted = false;
  bool operator==(const HistoryPageResult&) const = default;
};

// One page: the newest rows (Initial, which also resets the chat's paging) or the next older
// ones.
struct RequestChatHistory {
  tessarin_core::models::ChatId chat;
  std::int32_t limit = 0;
  HistoryLoadKind kind = HistoryLoadKind::Initial;
  using Reply = base::Result<HistoryPageResult>;
};

// The stored rows from `after` on (the newest ones when it is absent) are published; no reply.
struct RefreshChatTail {
  // Unix seconds of the newest row the view shows.
  std::optional<std::int64_t> after;
  tessarin_core::models::ChatId chat;
};

// The sender and text a reply quotes.
struct ReplyContextBody {
  std::string sender_name;
  // The quoted row's text, or its caption when the text is empty.
  std::string text;
  bool operator==(const ReplyContextBody&) const = default;
};

// Looks up the message a reply names in the store; none when it is not stored or has no text.
struct RequestReplyBodyFromHistory {
  tessarin_core::models::ChatId chat;
  std::string target_id;
  using Reply = base::Result<std::optional<ReplyContextBody>>;
};

struct HistoryRows {
  std::vector<tessarin_core::models::XmppMessage> messages;
  // Nothing newer is known to be stored.
  bool reached_latest = false;
  bool operator==(const HistoryRows&) const = default;
};

// Rows around the target message, or the newest rows without one.
struct RequestHistoryWindow {
  tessarin_core::models::ChatId chat;
  std::optional<std::string> target;
  std::int32_t limit = 0;
  using Reply = base::Result<HistoryRows>;
};

// The rows after the last window or newer page of the chat.
struct RequestNewerHistory {
  tessarin_core::models::ChatId chat;
  std::int32_t limit = 0;
  using Reply = base::Result<HistoryRows>;
};

}  // namespace tessarin_app::commands::messages
