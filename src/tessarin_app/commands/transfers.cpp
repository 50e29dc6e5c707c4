/*
 * Turns the status reports of the file transfer actor into events for the views and, once a
 * transfer completes, into a stored chat message. A report enters through the TransferStatus
 * handler, which updates the single kept status and then either publishes the update at once or,
 * for a completion, spawns a task that settles the file, writes the database and publishes last. A
 * replay sends the kept status through that same handler again. The user's answers take the
 * opposite way, through one shared helper to the actor behind the link. The kept status and the
 * link live in CommandActor, which the methods reach through self().
 */
#include "tessarin_app/commands/transfers.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_core/audio/wav.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_record.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace file_transfer = tessarin_session::actor::file_transfer;
namespace paths = tessarin_core::paths;
using tessarin_core::enums::MessageType;
using tessarin_core::models::XmppMessage;
namespace product = tessarin_file_transfer::product;

constexpr std::string_view kJingleUnavailableText = "Jingle is unavailable";

// The chat of a transfer: its peer up to the first "/".
std::string transfer_chat(const product::Status& status) {
  // Without a "/" find gives npos and substr keeps the whole peer; "bob@transfers/phone" gives
  // "bob@transfers".
  return status.peer.substr(0, status.peer.find('/'));
}

// The optional fields become empty text when unset, so a view can't tell "no error" from an error
// with an empty text. The path goes through to_valid_utf8 because a file name may hold bytes that
// are not UTF-8.
events::FileTransferUpdated transfer_update(const product::Status& status) {
  return events::FileTransferUpdated{
      .incoming = !status.outgoing,
      .id = status.sid,
      .chat_id = transfer_chat(status),
      .filename = status.name,
      .media_type = status.media_type,
      .phase = std::string(phase_text(status.phase)),
      .transport = std::string(transport_text(status.transport)),
      .local_path = status.local_path ? base::to_valid_utf8(status.local_path->string()) : "",
      .error = status.error.value_or(""),
      .transferred = status.transferred,
      .total = status.total,
  };
}

// The slash is part of each prefix, so a bare "audio" counts as a document. The comparison is
// case-sensitive, and whatever matches none of the three is a document too.
MessageType transfer_message_type(std::string_view media_type) {
  if (media_type.starts_with("image/")) return MessageType::Image;
  if (media_type.starts_with("video/")) return MessageType::Video;
  if (media_type.starts_with("audio/")) return MessageType::Audio;
  return MessageType::Document;
}

// The WAV file's length in whole seconds, rounded half up; empty when that is 0 or the file is
// not WAV.
std::string wav_seconds_text(const std::filesystem::path& file) {
  const auto length = tessarin_core::audio::wav_length(file);
  if (!length) return "";
  // Keeps the divisor at 1 or more, so a header with rate 0 can't cause a division by zero.
  const std::uint64_t rate = length->sample_rate <= 1 ? 1 : length->sample_rate;
  // Adding half the rate before the integer division rounds half up: 12800 frames at 8000 Hz give
  // (12800 + 4000) / 8000 = 2, while 400 frames at 1000 Hz give 900 / 1000 = 0 and so an empty
  // text.
  const std::uint64_t seconds = (length->frames + rate / 2) / rate;
  return seconds == 0 ? "" : std::to_string(seconds);
}

// What the blocking step hands back to the coroutine: the status, whose local path may have
// changed, and the message, which is empty when the transfer gives none to store.
struct SettledTransfer {
  product::Status status;
  std::optional<XmppMessage> message;
};

// Blocking: a completed voice recording moves below the chat's "sent" media (the status then
// names the new place), then the chat message is built.
SettledTransfer settle_completed_transfer(product::Status status, const std::string& account) {
  if (status.outgoing && status.local_path) {
    const std::filesystem::path source = *status.local_path;
    // No target means that the file stays where it is and the status is left alone.
    if (auto target = paths::sent_recording_path(transfer_chat(status), source)) {
      auto moved = paths::move_sent_recording(source, *target);
      // A failed move is only logged. The status still names the source, so the message is built
      // with the old place.
      if (!moved) {
        base::log::warn(kHandlersChatLogTarget,
                        "could not cache completed microphone transfer {}: {}", source.string(),
                        moved.error().to_string());
      } else if (*moved) {
        // The path changes only after a move that reports true; on false the status goes on naming
        // the source.
        status.local_path = std::move(*target);
      }
    }
  }
  // Must follow the move, since the message takes its media path and its duration from
  // status.local_path, and must precede the next line, which moves the status away.
  auto message = completed_jingle_message(status, account, transport_text(status.transport));
  return SettledTransfer{.status = std::move(status), .message = std::move(message)};
}

// Stores the completed transfer's message and records its chat; the final update follows the
// message whatever happens, so the view always leaves the transfer state.
rt::Task<void> transfer_completion_task(product::Status status, std::string account,
                                        rt::Addr<events::EventBus> bus) {
  // The status is moved into the closure and comes back inside the result, while the account is
  // copied because the database calls below still need it. The closure is mutable so that it can
  // move its captured status on.
  auto settling = rt::spawn_blocking([status = std::move(status), account]() mutable {
    return settle_completed_transfer(std::move(status), account);
  });
  SettledTransfer settled = co_await std::move(settling);
  // Captures the settled transfer by reference, so it must be called while this coroutine's frame
  // is alive. It reads only the status, which stays valid after the message has been moved out.
  const auto publish_update = [&] {
    bus.do_send(events::PublishEvent::from(transfer_update(settled.status)));
  };
  // Nothing to store, for instance a completion without a local file: the views still get their
  // final update.
  if (!settled.message) {
    publish_update();
    co_return;
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kHandlersChatLogTarget, "Jingle completion database unavailable: {}",
                    pool.error().to_string());
    publish_update();
    co_return;
  }
  auto updating = tessarin_data::db::message::update_message_row(*pool, account, *settled.message);
  auto updated = co_await std::move(updating);
  if (!updated) {
    base::log::warn(kHandlersChatLogTarget, "Jingle completion could not be updated: {}",
                    updated.error().to_string());
    publish_update();
    co_return;
  }
  // Inserts only when the update reports that it changed nothing. The message id is derived from
  // the session id, so a completion reported twice rewrites its row instead of adding a second
  // one.
  if (!*updated) {
    auto inserting = tessarin_data::db::message::insert_message(*pool, account, *settled.message);
    auto inserted = co_await std::move(inserting);
    if (!inserted) {
      base::log::warn(kHandlersChatLogTarget, "Jingle completion could not be persisted: {}",
                      inserted.error().to_string());
      publish_update();
      co_return;
    }
  }
  auto recording = tessarin_data::db::chat::record_chat_from_message(
      *pool, account, *settled.message, std::nullopt, true);
  (void)co_await std::move(recording);
  // Moves the message out, so it has to stay below the database calls that read it.
  bus.do_send(events::PublishEvent::from(events::MessageReceived{std::move(*settled.message)}));
  publish_update();
}

// The file transfer actor's verdict on one of the user's answers to an offer. The recipient is
// copied before the first suspension, while the handler still holds the actor.
template <class M>
rt::Task<base::Result<void>> ask_file_transfer(const CommandActor& a,
                                               rt::Recipient<M> FileTransferLink::*field,
                                               M message) {
  if (!a.file_transfer) co_return base::fail(std::string(kJingleUnavailableText));
  const rt::Recipient<M> actor = (*a.file_transfer).*field;
  auto asking = actor.send(std::move(message));
  auto answer = co_await std::move(asking);
  // Two results are nested here: the outer one tells whether the request got an answer at all, the
  // inner one is the actor's verdict. Both failures are passed on as their message text alone, so
  // a cause wrapped beneath the outer context does not travel further.
  if (!answer) co_return base::fail(answer.error().message());
  if (!*answer) co_return base::fail(answer->error().message());
  co_return base::ok();
}

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when a phase is added.
std::string_view phase_text(product::Phase phase) {
  switch (phase) {
    case product::Phase::Offered:
      return "offered";
    case product::Phase::Negotiating:
      return "negotiating";
    case product::Phase::Transferring:
      return "transferring";
    case product::Phase::Completed:
      return "completed";
    case product::Phase::Failed:
      return "failed";
    case product::Phase::Cancelled:
      return "cancelled";
  }
  return "";
}

std::string_view transport_text(std::optional<product::TransportKind> kind) {
  if (!kind) return "";
  // Every kind other than S5b reads as "ibb"; a third kind would need its own case here.
  return *kind == product::TransportKind::S5b ? "s5b" : "ibb";
}

std::optional<XmppMessage> completed_jingle_message(const product::Status& status,
                                                    std::string_view own_account,
                                                    std::string_view transport) {
  // Checked first, so that the clock and the file are left untouched for a transfer that gives no
  // message.
  if (status.phase != product::Phase::Completed || !status.local_path) return std::nullopt;
  auto chat = tessarin_core::models::ChatId::from_str(transfer_chat(status));
  if (!chat || !chat->bare()) return std::nullopt;
  // Read once, so that the shown time and the stored timestamp describe the same moment. It is the
  // time of this call, not one taken from the status.
  const std::int64_t now = tessarin_core::time::now_unix();
  const MessageType type = transfer_message_type(status.media_type);
  // Has to run before the chat id is moved into the message, because an incoming transfer's sender
  // is parsed from it. A sender that can't be parsed leaves sender_id empty but does not drop the
  // message.
  auto sender = tessarin_core::models::MessageSender::from_str(
      status.outgoing ? own_account : std::string_view(chat->str()));
  XmppMessage message{
      .id = "jingle-" + status.sid,
      .chat_id = std::move(*chat),
      .sender_id = sender ? std::optional(std::move(*sender)) : std::nullopt,
      .msg_type = type,
      .kind = "chat",
      .timestamp = tessarin_core::format::local_hm(now),
      .timestamp_unix = now,
      .is_outgoing = status.outgoing,
      .read_receipt = status.outgoing ? tessarin_core::enums::ReadReceipt::Sent
                                      : tessarin_core::enums::ReadReceipt::None,
      .media_path = paths::file_url(*status.local_path),
      .mimetype = status.media_type,
      .file_name = status.name,
      .duration = type == MessageType::Audio ? wav_seconds_text(*status.local_path) : "",
      .is_peer_to_peer = true,
      .jingle_sid = status.sid,
      .jingle_transport = std::string(transport),
  };
  return message;
}

// The downcast is valid only while this object is the Transfers base of a CommandActor; a
// Transfers created on its own must not call it.
CommandActor& Transfers::self() {
  return static_cast<CommandActor&>(*this);
}

// Afterwards the user's answers fail as unavailable and replays do nothing, until a link and a
// status are set again.
void Transfers::forget_transfers() {
  CommandActor& a = self();
  a.file_transfer.reset();
  a.last_transfer_status.reset();
}

// Settles the kept status first, then announces whether a transfer is active, then gives the
// details. Failed and cancelled transfers are kept as well, so a chat opened later can still show
// them until they are dismissed.
void Transfers::handle(file_transfer::TransferStatus m, CommandContext& ctx) {
  CommandActor& a = self();
  product::Status& status = m.status;
  if (status.phase == product::Phase::Completed) {
    a.last_transfer_status.reset();
  } else {
    // A copy, since the status is still needed for the update below. There is one slot: a report
    // on another transfer replaces what was kept.
    a.last_transfer_status = status;
  }
  // The comparison needs the enum to list the three running phases before Completed and the failed
  // and cancelled ones after it.
  a.event_bus.do_send(events::PublishEvent::from(
      events::JingleTransferActive{.active = status.phase < product::Phase::Completed}));
  if (status.phase == product::Phase::Completed) {
    // The task gets its own status, account and bus address, so it needs no access to the actor
    // once it runs.
    ctx.spawn(transfer_completion_task(std::move(status), a.account, a.event_bus));
    return;
  }
  a.event_bus.do_send(events::PublishEvent::from(transfer_update(status)));
}

void Transfers::handle(messages::ReplayJingleFileRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.last_transfer_status || !m.chat_id.bare()) return;
  if (m.chat_id.str() != transfer_chat(*a.last_transfer_status)) return;
  // Goes back through the TransferStatus handler, so the view receives both events again. That
  // handler does not keep completed statuses, so a replay can't store a message twice.
  ctx.address().do_send(file_transfer::TransferStatus{.status = *a.last_transfer_status});
}

void Transfers::handle(messages::DismissJingleFileRequested m, CommandContext&) {
  CommandActor& a = self();
  // The id must match, so that a late dismissal of an older transfer leaves a newer one's status
  // in place.
  if (a.last_transfer_status && a.last_transfer_status->sid == m.session_id) {
    a.last_transfer_status.reset();
  }
}

// Hands back the helper's task directly; the member pointer picks which recipient of the link gets
// the request.
rt::Task<base::Result<void>> Transfers::handle(messages::AcceptJingleFileRequested m,
                                               CommandContext&) {
  return ask_file_transfer(self(), &FileTransferLink::accept_file,
                           file_transfer::AcceptFile{.sid = std::move(m.session_id),
                                                     .directory = std::move(m.directory)});
}

rt::Task<base::Result<void>> Transfers::handle(messages::RejectJingleFileRequested m,
                                               CommandContext&) {
  return ask_file_transfer(self(), &FileTransferLink::reject_file,
                           file_transfer::RejectFile{.sid = std::move(m.session_id)});
}

rt::Task<base::Result<void>> Transfers::handle(messages::CancelJingleFileRequested m,
                                               CommandContext&) {
  return ask_file_transfer(self(), &FileTransferLink::cancel_file,
                           file_transfer::CancelFile{.sid = std::move(m.session_id)});
}

}  // namespace tessarin_app::commands
