/*
 * Installs the session state once a stream is usable, works out which rooms to revalidate after a
 * resumption, and turns stranded queue rows back into send commands. The flow opens the database
 * first, then the session state, and announces ProfileReady last. Room loading merges two database
 * reads into one map keyed by room. For resending, text and media rows each pass through their own
 * command builder, then get sorted together by queue order and go to the session actor. A row that
 * cannot become a command is skipped, so one bad row does not hold back the rest.
 */
#include "tessarin_session/actor/bootstrap.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/messages/outbound.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/session.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::bootstrap {

rt::Task<base::Result<void>> OnlineBootstrapFlow::execute() {
  base::log::info(kLogTarget, "Online bootstrap: start (bare={} mode={})", own_bare_jid,
                  resumed ? "resumed" : "fresh");
  // The database comes first because the session state depends on it.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "Online bootstrap: db open failed: {}", pool.error().to_string());
    // ProfileReady goes out even without a database, since pages wait for it and would otherwise
    // never show the account as ready. The flow then ends as a success: the failure is logged and
    // not passed to the caller.
    bus.do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::ProfileReady{.resumed = resumed}));
    co_return base::ok();
  }
  base::log::debug(kLogTarget, "Online bootstrap: db open OK");
  // The session client of the application layer reaches this session from now on. Only the
  // write pool's failure fails it, and that pool has just opened.
  auto installing = session::SessionState::open(own_bare_jid, bound_full_jid, actor);
  // An error here ends the flow with that error, before ProfileReady is published.
  if (auto installed = co_await std::move(installing); !installed) co_return installed;
  base::log::info(kLogTarget, "TIMING: set_session_state done");
  // The pages wait for this before they show the account as ready: the flow has no later
  // step that would announce it.
  bus.do_send(tessarin_proto::events::PublishEvent::from(
      tessarin_proto::events::ProfileReady{.resumed = resumed}));
  co_return base::ok();
}

std::string nick_or_fallback(std::string_view nick, std::string_view fallback) {
  // An empty nickname counts as blank too, because the search finds no character outside the
  // whitespace set. A nickname with some visible text is returned as it is, with its surrounding
  // spaces kept.
  const bool blank = nick.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
  return std::string(blank ? fallback : nick);
}

rt::Task<std::map<std::string, std::string>> load_resume_autojoin_rooms(
    tessarin_data::db::Pool pool, std::string own_jid) {
  // Stays empty when the own JID does not parse; rooms without any other nickname then get an
  // empty one.
  std::string fallback;
  if (auto jid = xmpp::Jid::parse(own_jid)) fallback = std::string(jid->node());
  const std::string account = own_jid;

  auto loading_nicks = tessarin_data::db::chat::load_persisted_room_nicks(pool, account);
  auto persisted = co_await std::move(loading_nicks);
  // A failed read of the stored nicknames is treated as no stored nicknames: the rooms are still
  // returned, with the bookmark's nickname or the fallback.
  const std::map<std::string, std::string> nicks =
      persisted ? std::move(*persisted) : std::map<std::string, std::string>();
  auto stored_nick = [&](const std::string& room) -> std::optional<std::string> {
    auto it = nicks.find(room);
    if (it == nicks.end()) return std::nullopt;
    return it->second;
  };

  std::map<std::string, std::string> rooms;
  auto loading_connected = tessarin_data::db::chat::load_connected_muc_ids(pool, account);
  auto connected = co_await std::move(loading_connected);
  // The two room reads are independent: when one fails, the rooms of the other are still returned.
  if (connected) {
    for (const auto& room : *connected) {
      rooms.insert_or_assign(room, stored_nick(room).value_or(fallback));
    }
  } else {
    base::log::warn(kLogTarget, "resume seed: load_connected_muc_ids failed: {}",
                    connected.error().to_string());
  }
  auto loading_autojoin = tessarin_data::db::roster::load_autojoin_bookmarks(pool, account);
  auto autojoin = co_await std::move(loading_autojoin);
  if (autojoin) {
    for (const auto& [room, nick] : *autojoin) {
      // Runs after the connected rooms so that a bookmark overwrites their entry. This matters
      // only for a room without a stored nickname: connected alone it gets the fallback, but with
      // a bookmark nickname of "Bo" it ends as "Bo". With a stored nickname both passes give the
      // same value.
      rooms.insert_or_assign(room, stored_nick(room).value_or(nick_or_fallback(nick, fallback)));
    }
  } else {
    base::log::warn(kLogTarget, "resume seed: load_autojoin_rooms failed: {}",
                    autojoin.error().to_string());
  }
  co_return rooms;
}

std::optional<tessarin_core::controller::SendMessageCommand> new_resend_command(
    tessarin_data::db::message::StuckQueuedMessage row, const std::string& account) {
  using tessarin_core::controller::LocalMessageId;
  using tessarin_core::controller::OutgoingMessageContent;
  // Only the uid is moved out of the row here, so the chat id is still intact for the log line
  // below. Keeping the queued uid as the local id ties the resend to the message already stored.
  auto local_id = LocalMessageId::from_string(std::move(row.uid));
  if (!local_id) {
    base::log::warn(kLogTarget, "resend: queued row for {} had an empty uid; skipping",
                    row.chat_id.str());
    return std::nullopt;
  }
  auto chat = tessarin_core::models::ChatId::from_str(row.chat_id.str());
  if (!chat) return std::nullopt;
  return tessarin_core::controller::SendMessageCommand{
      .chat_id = std::move(*chat),
      .local_id = std::move(*local_id),
      .account = account,
      .content = OutgoingMessageContent{OutgoingMessageContent::Text{.text = std::move(row.body)}},
      .reply = {.id = std::move(row.reply_to_id), .text = std::move(row.reply_to_text)},
      .link_metadata = std::move(row.link_metadata),
      .timestamp = row.ts,
      .is_group = row.is_group,
  };
}

namespace {

using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::enums::MessageType;

// A duration text as a signed 32-bit decimal: an optional sign and digits only; 0 otherwise.
std::int32_t duration_seconds(const std::string& text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // Parsed in 64 bits so that the 32-bit range can be checked after the sign is applied:
  // "-2147483648" is accepted, "2147483648" gives 0. Text too long even for 64 bits fails in
  // from_chars and also gives 0.
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<std::int32_t>(value);
}

std::optional<OutgoingMessageContent> media_content(
    const tessarin_data::db::message::StuckQueuedMedia& row) {
  // Works for each content kind that has these three fields. The row's own message type is kept,
  // which is what still tells a view-once picture or a gallery from a plain image once they share
  // the Image content.
  auto captioned = [&]<class K>(K kind) {
    kind.msg_type = row.msg_type;
    kind.file_path = row.media_path;
    kind.caption = row.caption;
    return OutgoingMessageContent{std::move(kind)};
  };
  switch (row.msg_type) {
    case MessageType::ViewOnce:
    case MessageType::Image:
    case MessageType::ImageGallery:
      return captioned(OutgoingMessageContent::Image{});
    case MessageType::Video:
      return captioned(OutgoingMessageContent::Video{});
    case MessageType::Document:
      return captioned(OutgoingMessageContent::Document{});
    case MessageType::Contact:
      return captioned(OutgoingMessageContent::Contact{});
    case MessageType::Voice:
    case MessageType::Audio:
      // Audio and stickers are built without the row's caption; audio carries the parsed duration
      // instead.
      return OutgoingMessageContent{
          OutgoingMessageContent::Audio{.msg_type = row.msg_type,
                                        .file_path = row.media_path,
                                        .duration_seconds = duration_seconds(row.duration)}};
    case MessageType::Sticker:
      return OutgoingMessageContent{
          OutgoingMessageContent::Sticker{.msg_type = row.msg_type, .file_path = row.media_path}};
    default:
      // No content means the type cannot be resent as media; new_media_resend_command logs that
      // and skips the row.
      return std::nullopt;
  }
}

bool path_exists(const std::string& path) {
  // The error_code overload reports trouble without throwing. An empty path, or one that cannot be
  // examined, counts as missing, and the caller then marks the message failed.
  std::error_code error;
  return !path.empty() && std::filesystem::exists(std::filesystem::path(path), error);
}

}  // namespace

std::optional<tessarin_core::controller::SendMessageCommand> new_media_resend_command(
    tessarin_data::db::message::StuckQueuedMedia row, const std::string& account) {
  using tessarin_core::controller::LocalMessageId;
  auto local_id = LocalMessageId::from_string(std::move(row.uid));
  if (!local_id) {
    base::log::warn(kLogTarget, "resend: queued media row for {} had an empty uid; skipping",
                    row.chat_id.str());
    return std::nullopt;
  }
  // The content is built from copies of the row's fields, so the row's type and chat id can still
  // be read for the log line and the command.
  auto content = media_content(row);
  if (!content) {
    base::log::warn(kLogTarget, "resend: unsupported media type {} for {}; skipping",
                    tessarin_core::enums::variant_name(row.msg_type), row.chat_id.str());
    return std::nullopt;
  }
  auto chat = tessarin_core::models::ChatId::from_str(row.chat_id.str());
  if (!chat) return std::nullopt;
  return tessarin_core::controller::SendMessageCommand{
      .chat_id = std::move(*chat),
      .local_id = std::move(*local_id),
      .account = account,
      .content = std::move(*content),
      .timestamp = row.ts,
      .is_group = row.is_group,
  };
}

rt::Task<void> dispatch_resend_batch(tessarin_data::db::message::ResendBatch batch,
                                     std::string account, rt::Addr<XmppActor> actor,
                                     tessarin_data::db::Pool pool) {
  using tessarin_core::controller::SendMessageCommand;
  // Commands are gathered with their queue order and sent only after both lists are done, because
  // text and media rows arrive separately but must leave in one common order.
  std::vector<std::pair<std::int64_t, SendMessageCommand>> commands;
  commands.reserve(batch.text.size() + batch.media.size());
  if (!batch.text.empty()) {
    base::log::info(kLogTarget, "resend: {} stranded message(s)", batch.text.size());
  }
  for (auto& row : batch.text) {
    // Read before the row is moved into the builder.
    const std::int64_t order = row.queue_order;
    if (auto command = new_resend_command(std::move(row), account)) {
      commands.emplace_back(order, std::move(*command));
    }
  }
  if (!batch.media.empty()) {
    base::log::info(kLogTarget, "resend: {} stranded media message(s)", batch.media.size());
  }
  for (auto& row : batch.media) {
    // The file check may block on the disk, so it runs off the session's thread. The closure owns
    // a copy of the path and does not depend on the row.
    auto checking = rt::spawn_blocking([path = row.media_path] { return path_exists(path); });
    if (!co_await std::move(checking)) {
      // Marking the row Failed stops it from silently staying queued. The result of the update is
      // ignored: even if it fails, the message is not sent, and the batch goes on.
      auto failing = tessarin_data::db::message::update_send_status(
          pool, account, row.uid, tessarin_core::enums::SendStatus::Failed);
      (void)co_await std::move(failing);
      base::log::warn(kLogTarget, "resend: media file missing for {}; marking failed",
                      row.chat_id.str());
      continue;
    }
    const std::int64_t order = row.queue_order;
    if (auto command = new_media_resend_command(std::move(row), account)) {
      commands.emplace_back(order, std::move(*command));
    }
  }
  // Text rows with orders 3 and 7 and a media row with order 5 are sent as 3, 5, 7. The sort is
  // stable, so on equal orders text stays ahead of media.
  std::ranges::stable_sort(commands, {}, [](const auto& pair) { return pair.first; });
  for (auto& [order, command] : commands) {
    actor.do_send(messages::SendMessage{std::move(command)});
  }
}

}  // namespace tessarin_session::actor::bootstrap
