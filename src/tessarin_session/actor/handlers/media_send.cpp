/*
 * Takes a media message from its upload to a settled state: the outcome is written to the message
 * row, announced on the event bus and followed by the clean-up of local files. send_media_command
 * runs the pipeline and hands its result to settle_media_send, which branches into a failure and a
 * success path. The row's send status and attempt count in the database are shared with other
 * writers, so the failure path changes the row only while it is still on its way. Helpers borrow
 * the caller's context and are awaited at once; the echo is stored by a detached task that owns
 * its data.
 */
#include "tessarin_session/actor/handlers/media_send.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <SQLiteCpp/Database.h>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/media_cache.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/chat.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/upload_echo.hpp"
#include "tessarin_proto/ops/upload_send.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

namespace db_message = tessarin_data::db::message;
namespace events = tessarin_proto::events;
namespace fs = std::filesystem;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::SendStatus;
using tessarin_core::models::XmppMessage;
using tessarin_proto::ops::send::SendOutcome;
using tessarin_proto::ops::upload::UploadedShare;

// A media send is put back after up to this many failed attempts, given up after the next.
constexpr std::int64_t kMediaRetryAttempts = 2;
// Bytes an encrypted legacy-OMEMO upload carries beyond the file: the GCM tag.
constexpr std::uint64_t kLegacyTagBytes = 16;

// The local file the content names, without a leading "file://"; empty when it names none.
std::string media_local_path(const OutgoingMessageContent& content) {
  // A content type without a `file_path` member yields an empty path. media_file_present treats
  // that as a missing file, so a failed send of such content is given up without a retry.
  std::string path = std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.file_path; }) {
          return v.file_path;
        } else {
          return {};
        }
      },
      content.value);
  constexpr std::string_view kFileScheme = "file://";
  if (path.starts_with(kFileScheme)) path.erase(0, kFileScheme.size());
  return path;
}

// Whether the file's metadata can still be read.
rt::Task<bool> media_file_present(std::string path) {
  if (path.empty()) co_return false;
  // A status call can block on a slow disk, so it runs on a blocking thread; the closure owns the
  // path it reads.
  auto checking = rt::spawn_blocking([path = std::move(path)] {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // The error code is tested as well, because exists() also accepts a status of unknown type,
    // which is what an unreadable entry can give.
    return !ec && fs::exists(status);
  });
  co_return co_await std::move(checking);
}

// The failed send's attempt on the row still on its way; none when no row is on its way any
// more. A database that does not open counts 0, a statement that fails 3.
rt::Task<std::optional<std::int64_t>> count_media_attempt(
    const std::optional<tessarin_data::db::Pool>& pool, const std::string& account,
    const std::string& id) {
  // These two fallbacks steer settle_media_failure: 0 lies within the retry limit, so the send is
  // deferred, while kMediaRetryAttempts + 1 = 3 lies beyond it, so the send is given up.
  if (!pool) co_return 0;
  auto counting = pool->run([&, now = tessarin_core::time::now_unix()](
                                SQLite::Database& db) -> base::Result<std::optional<std::int64_t>> {
    return db_message::count_send_attempt(db, account, id, now);
  });
  auto counted = co_await std::move(counting);
  if (!counted) co_return kMediaRetryAttempts + 1;
  co_return *counted;
}

// Moves a row still on its way to `status`; true when one moved. A database that does not open
// or a statement that fails counts as moved: the user is told rather than left waiting.
rt::Task<bool> settle_row(const std::optional<tessarin_data::db::Pool>& pool,
                          const std::string& account, const std::string& id, SendStatus status) {
  if (!pool) co_return true;
  auto settling = pool->run([&](SQLite::Database& db) -> base::Result<bool> {
    return db_message::settle_in_flight_send(db, account, id, status);
  });
  auto settled = co_await std::move(settling);
  co_return settled.value_or(true);
}

// Decides between another try and giving up. A missing file skips the counting and goes straight
// to giving up, since a retry would have nothing to upload. The row may be changed by others
// between the awaits, so each step acts on what the database reports at that moment and not on an
// earlier reading.
rt::Task<SendOutcome> settle_media_failure(const ops::send::SendFlowCtx& ctx,
                                           const SendMessageCommand& command,
                                           const base::Error& error) {
  const std::string chat = command.chat_id.str();
  const std::string id = command.local_id.str();
  base::log::error(kMediaSendLogTarget, "media send failed for {}: {}", chat, error.to_string());
  auto checking = media_file_present(media_local_path(command.content));
  const bool file_present = co_await std::move(checking);
  auto opening = tessarin_data::db::open();
  // Stays empty when the database does not open; the helpers below accept that and return their
  // fallback values.
  std::optional<tessarin_data::db::Pool> pool;
  if (auto opened = co_await std::move(opening)) pool = std::move(*opened);

  if (file_present) {
    auto counting = count_media_attempt(pool, ctx.account, id);
    const std::optional<std::int64_t> attempts = co_await std::move(counting);
    if (!attempts) {
      // Put back, sent or given up by someone else meanwhile: that state stands.
      base::log::debug(kMediaSendLogTarget, "media send of {} is no longer on its way", id);
      co_return SendOutcome::Deferred;
    }
    // The count already includes this failure: 1 and 2 put the row back in the queue, 3 falls
    // through to giving up.
    if (*attempts <= kMediaRetryAttempts) {
      // The result is not needed: if the row did not move, someone else has settled it, and
      // Deferred is the right answer in both cases.
      auto requeueing = settle_row(pool, ctx.account, id, SendStatus::Queued);
      (void)co_await std::move(requeueing);
      co_return SendOutcome::Deferred;
    }
  }
  auto failing = settle_row(pool, ctx.account, id, SendStatus::Failed);
  // False means that the row left its in-flight state in the meantime. The notice is skipped then,
  // which keeps a message from being reported as failed after it was sent, put back or already
  // given up.
  if (!co_await std::move(failing)) co_return SendOutcome::Deferred;
  ctx.bus.do_send(events::PublishEvent::from(events::MessageSendFailed{
      .review_devices = false, .chat_id = chat, .message = error.to_string()}));
  co_return SendOutcome::Failed;
}

// Stores the echo over its queued row without touching the row's send state, else as a new row,
// and records its chat. Every failure ends the task silently.
rt::Task<void> store_media_echo(std::string account, rt::Addr<events::EventBus> bus,
                                XmppMessage echo, bool is_group) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // Only this copy is normalized, for the update; an insert below stores the echo as it was built.
  XmppMessage row = echo;
  db_message::normalize_synced_outgoing_group_message(row);
  auto updating = db_message::update_message_row(*pool, account, std::move(row));
  auto updated = co_await std::move(updating);
  // An update that failed and one that matched no row both lead to the insert.
  if (!updated || !*updated) {
    auto inserting = db_message::insert_message(*pool, account, echo);
    (void)co_await std::move(inserting);
  }
  // The insert's own result is dropped, so this query decides whether there is a row for the chat
  // record to stand on.
  auto checking = db_message::message_exists(*pool, account, echo.id);
  auto exists = co_await std::move(checking);
  if (!exists || !*exists) co_return;
  const tessarin_proto::ops::chat::AccountCtx chats{
      .pool = *pool, .events = std::move(bus), .account = std::move(account)};
  auto recording = chats.record_chat(std::move(echo), is_group, false);
  (void)co_await std::move(recording);
}

// The own nickname of a plaintext group send without a given name; the given name otherwise.
rt::Task<std::string> media_sender_name(const std::string& account,
                                        const SendMessageCommand& command, ChatEncryptionMode mode,
                                        std::string given) {
  if (mode != ChatEncryptionMode::Plaintext || !command.is_group || !given.empty()) {
    co_return given;
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::string();
  auto reading = tessarin_data::db::chat::room_nick_for_chat(*pool, account, command.chat_id.str());
  auto nick = co_await std::move(reading);
  // A lookup error and a room without a stored nickname both give an empty name.
  if (!nick || !*nick) co_return std::string();
  co_return std::move(**nick);
}

// Deletes the contact card generated for this send: only a ".vcf" file named after the message
// in the generated-contact directory itself.
rt::Task<void> remove_generated_contact(std::string local_path, std::string id) {
  const fs::path file(local_path);
  // The directory comparison is by path text, so a file reached through ".." or lying in a
  // subdirectory does not match. The stem is compared with the sanitized id, since an id may hold
  // characters that a file name cannot.
  if (file.parent_path() != tessarin_core::paths::generated_contact_cache_dir() ||
      file.extension() != ".vcf" ||
      file.stem() != tessarin_core::paths::sanitize_path_component(id)) {
    co_return;
  }
  auto removing = rt::spawn_blocking([file] {
    std::error_code ec;
    // Removing a file that is already gone sets no error, so it causes no warning.
    fs::remove(file, ec);
    return ec;
  });
  const std::error_code ec = co_await std::move(removing);
  if (ec) {
    base::log::warn(kMediaSendLogTarget, "could not remove generated contact file: {}",
                    ec.message());
  }
}

// Reports Sent on every path: the message has gone out, so a failure in the bookkeeping must not
// cause a second send. The order matters where the echo is concerned, as it is copied for the
// store, then read for its cache path, and finally moved into the event.
rt::Task<SendOutcome> settle_media_success(const ops::send::SendFlowCtx& ctx,
                                           const SendMessageCommand& command,
                                           std::string sender_name, const UploadedShare& share) {
  const std::string chat = command.chat_id.str();
  const std::string id = command.local_id.str();
  // The mode feeds the byte count, the choice of sender name and the echo, so it is read before
  // all three.
  auto reading_mode =
      tessarin_proto::ops::encryption::chat_encryption_mode_or_plaintext(ctx.account, chat);
  const ChatEncryptionMode mode = co_await std::move(reading_mode);
  if (ctx.session_actor) {
    ctx.session_actor->do_send(messages::RecordHttpTransfer{
        .bytes = share.size + (mode == ChatEncryptionMode::OmemoLegacy ? kLegacyTagBytes : 0),
        .operation = "uploads",
        .peer_id = chat,
        .peer_kind = command.is_group ? "room" : "contact",
        .outgoing = true});
  }
  auto naming = media_sender_name(ctx.account, command, mode, std::move(sender_name));
  const std::string name = co_await std::move(naming);
  XmppMessage echo = tessarin_proto::ops::upload::build_media_echo(
      command, ctx.account, name, mode, share, tessarin_core::time::now_unix());
  const auto executor = co_await boost::asio::this_coro::executor;
  // The task is not awaited and can outlive this frame, so it gets its own copies of the account,
  // bus and echo. The event below may therefore reach its listeners before the row is stored.
  rt::spawn_detached(executor, store_media_echo(ctx.account, ctx.bus, echo, command.is_group));

  // Worked out here because `echo` is moved away in the event below. It stays empty when the echo
  // has no download source or no cache entry, and then no file is moved.
  std::optional<fs::path> cache_file;
  if (auto source = tessarin_core::models::MediaDownloadSource::for_message(echo)) {
    if (auto download = tessarin_core::media_cache::download(*source)) {
      cache_file = std::move(download->path);
    }
  }
  ctx.bus.do_send(events::PublishEvent::from(events::LocalMessageQueued{std::move(echo)}));

  // Clears earlier failures, so two failed attempts before this success do not count against the
  // message later. A failure to do so is ignored.
  auto opening = tessarin_data::db::open();
  if (auto pool = co_await std::move(opening)) {
    auto resetting = pool->run([&](SQLite::Database& db) -> base::Result<void> {
      db_message::reset_send_attempts(db, ctx.account, id);
      return base::ok();
    });
    (void)co_await std::move(resetting);
  }

  const std::string local_path = media_local_path(command.content);
  if (cache_file) {
    // Tried for every message with a cache path; the helper reports whether it moved the file. The
    // closure owns both paths because it runs on another thread.
    auto moving = rt::spawn_blocking([source = fs::path(local_path), target = *cache_file] {
      return tessarin_core::paths::move_sent_recording(source, target);
    });
    const base::Result<bool> moved = co_await std::move(moving);
    if (!moved) {
      base::log::warn(kMediaSendLogTarget, "could not cache uploaded microphone recording {}: {}",
                      local_path, moved.error().to_string());
    } else if (*moved) {
      // Sent only after a real move: the old path no longer leads to the file, so listeners need
      // the new one.
      ctx.bus.do_send(events::PublishEvent::from(
          events::MessageMediaUpdated{tessarin_core::models::MessageMediaUpdate{
              .chat_id = command.chat_id,
              .message_id = id,
              .media_path = tessarin_core::paths::file_url(*cache_file)}}));
    }
  }
  // Comes last, when the upload and the caching step no longer need the file.
  if (std::holds_alternative<OutgoingMessageContent::Contact>(command.content.value)) {
    auto removing = remove_generated_contact(local_path, id);
    co_await std::move(removing);
  }
  co_return SendOutcome::Sent;
}

}  // namespace

// Owns `command`, `sender_name` and `sent` in its frame while the two branches borrow from them.
// Being separate from the upload, it can settle a result that was obtained without a pipeline run.
rt::Task<SendOutcome> settle_media_send(const ops::send::SendFlowCtx& ctx,
                                        SendMessageCommand command, std::string sender_name,
                                        base::Result<UploadedShare> sent) {
  if (!sent) {
    auto settling = settle_media_failure(ctx, command, sent.error());
    co_return co_await std::move(settling);
  }
  auto settling = settle_media_success(ctx, command, std::move(sender_name), *sent);
  co_return co_await std::move(settling);
}

rt::Task<SendOutcome> send_media_command(ops::send::ActorSendCtx& send_ctx,
                                         SendMessageCommand command, std::string sender_name) {
  const ops::send::SendFlowCtx& ctx = send_ctx.context();
  // Goes through the ordinary failure path instead of returning early, so the attempt is counted
  // and the claimed row does not stay 'Processing'.
  if (!ctx.session_actor) {
    auto settling = settle_media_send(ctx, std::move(command), std::move(sender_name),
                                      base::Result<UploadedShare>(base::fail("not connected")));
    co_return co_await std::move(settling);
  }
  ops::avatars::ActorIqRequester requester(ctx.sender, *ctx.session_actor);
  ops::send::SendOmemo omemo(ctx.omemo_transport);
  // The OMEMO state has to be opened before its context goes into the pipeline, and `omemo` must
  // outlive the send that uses it.
  auto opening = send_ctx.open_omemo(omemo);
  co_await std::move(opening);
  const tessarin_proto::ops::send::SendContext pipeline =
      send_ctx.pipeline_context(omemo.context());
  // Works on `command` in place, so the upload must be finished before the command is moved into
  // the settling below.
  auto sending = tessarin_proto::ops::upload::send_media_message(pipeline, requester, command);
  base::Result<UploadedShare> sent = co_await std::move(sending);
  auto settling =
      settle_media_send(ctx, std::move(command), std::move(sender_name), std::move(sent));
  co_return co_await std::move(settling);
}

}  // namespace tessarin_session::actor::handlers
