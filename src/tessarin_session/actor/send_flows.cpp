/*
 * Takes one command through the send context and decides whether a caption follows as a second
 * message. A command with no separate caption is sent whole and the flow ends. Otherwise the media
 * or location goes first, its row's send status is read back, and that status decides whether the
 * caption is sent, left with the held row or returned to the user in a failure event. For a group,
 * a waiter is registered on the event bus before the media is sent, and the stanza id it delivers
 * becomes the caption's attach target.
 */
#include "tessarin_session/actor/send_flows.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/encryption.hpp"

namespace tessarin_session::actor::send_flows {
namespace {

using namespace std::chrono_literals;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::SendStatus;
using tessarin_proto::events::SharedEvent;
using SendOutcome = tessarin_proto::ops::send::SendOutcome;

// Counted from when the media send has ended and its row has been read, not from when the waiter
// was registered, so a slow upload does not use it up.
constexpr auto kReflectionWait = 10s;

// The caption of a content that sends it as a message of its own; empty for every other one.
std::string separate_caption(const OutgoingMessageContent& content, ChatEncryptionMode mode) {
  // The base-class test catches each content type derived from CaptionedFile. For example, a file
  // with a path and the caption "hi" gives "hi" under Plaintext and an empty string under Omemo2,
  // while a location gives its caption under both.
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, OutgoingMessageContent::Location>) {
          return v.caption;
        } else if constexpr (std::is_base_of_v<OutgoingMessageContent::CaptionedFile, V>) {
          // With OMEMO 2 the caption travels inside the media message itself.
          if (v.file_path.empty() || mode == ChatEncryptionMode::Omemo2) return {};
          return v.caption;
        } else {
          return {};
        }
      },
      content.value);
}

bool is_location(const OutgoingMessageContent& content) {
  return std::holds_alternative<OutgoingMessageContent::Location>(content.value);
}

// What became of the media message, read from its row after the send.
enum class MediaFate {
  // On its way or sent: the caption follows.
  Sent,
  // Held for a later attempt; the row keeps its caption, which follows with that attempt.
  Held,
  // Given up: the caption is handed back to the user.
  Failed,
};

// The stored status outranks the outcome the send returned: a Deferred outcome whose row reads
// Pending still counts as Sent, and the caption follows. The outcome decides only when the
// database cannot be opened, the lookup fails or there is no such row.
rt::Task<MediaFate> media_fate(const SendMessageCommand& media, const std::string& account,
                               SendOutcome outcome) {
  // Any outcome other than Sent or Deferred falls to Failed, so without a readable row the caption
  // goes back to the user.
  const MediaFate by_outcome = outcome == SendOutcome::Sent       ? MediaFate::Sent
                               : outcome == SendOutcome::Deferred ? MediaFate::Held
                                                                  : MediaFate::Failed;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return by_outcome;
  auto loading = tessarin_data::db::message::load_message_by_id(*pool, account, media.chat_id.str(),
                                                                media.local_id.str());
  auto row = co_await std::move(loading);
  if (!row || !*row) co_return by_outcome;
  switch ((*row)->send_status) {
    case SendStatus::None:
    case SendStatus::Pending:
      co_return MediaFate::Sent;
    case SendStatus::Queued:
    case SendStatus::Processing:
      co_return MediaFate::Held;
    case SendStatus::Failed:
      co_return MediaFate::Failed;
  }
  co_return by_outcome;
}

struct ReflectionWaiter {
  rt::oneshot::Receiver<SharedEvent> receiver;

  // The reflection's event, waiting at most `limit` from now; a last look once it has passed.
  rt::Task<std::optional<SharedEvent>> wait(rt::Duration limit) {
    auto receiving = rt::timeout(receiver.receive(), limit);
    auto received = co_await std::move(receiving);
    if (received && *received) co_return std::move(**received);
    // Reached on a timeout and also when the receive ends without an event. Closing comes before
    // the last look, so an event that slipped in after the limit expired is still returned.
    receiver.close();
    co_return receiver.try_receive();
  }
};

// Registers the waiter for the room's reflection of `id` now, before anything is sent.
ReflectionWaiter await_reflection(const rt::Addr<tessarin_proto::events::EventBus>& bus,
                                  std::string id) {
  auto [sender, receiver] = rt::oneshot::channel<SharedEvent>();
  bus.do_send(tessarin_proto::events::WaitForEvent{
      [id = std::move(id)](const tessarin_proto::events::AppEvent& event) {
        // Both the message id and a non-empty stanza id must match. A delivery event without a
        // stanza id leaves the waiter in place, because the caption would have nothing to point
        // at.
        const auto* delivered = event.get_if<tessarin_proto::events::OutgoingMessageDelivered>();
        return delivered && delivered->message_id == id && !delivered->stanza_id.empty();
      },
      std::move(sender)});
  return ReflectionWaiter{std::move(receiver)};
}

rt::Task<void> run_caption_flow(SendMessageCommand command, std::string caption,
                                ops::send::ActorSendCtx& send_ctx) {
  // The caption goes out as its own message, so a file is sent without it. A location's content is
  // passed on unchanged, caption included.
  if (!is_location(command.content)) command.content = command.content.caption_stripped();
  const std::string id = command.local_id.str();
  const std::string chat = command.chat_id.str();
  const std::string account = send_ctx.context().account;
  std::optional<ReflectionWaiter> waiter;
  // The room may reflect the message while the send or the row lookup below is still being
  // awaited. A waiter registered after them could miss that event and then wait out the full
  // limit.
  if (command.is_group) waiter = await_reflection(send_ctx.context().bus, id);

  const SendOutcome outcome = co_await send_ctx.send(command);
  const MediaFate fate = co_await media_fate(command, account, outcome);
  // Nothing is sent or published here: sending the caption now would put it ahead of its media.
  if (fate == MediaFate::Held) co_return;
  if (fate == MediaFate::Failed) {
    base::log::warn(kLogTarget, "caption flow: {} in {} was not sent; dropping the caption", id,
                    chat);
    send_ctx.context().bus.do_send(
        tessarin_proto::events::PublishEvent::from(tessarin_proto::events::MessageSendFailed{
            .review_devices = false,
            .chat_id = chat,
            .message = "The message was not sent, so its caption was not sent either",
            .restore_text = std::move(caption),
        }));
    co_return;
  }

  // Outside a group the caption points at the media's local id. In a group that id is replaced by
  // the room's stanza id, or by nothing when no reflection came. For example, "loc" reflected with
  // stanza id "room-id-7" gives a caption attached to "room-id-7".
  std::optional<std::string> target = id;
  if (waiter) {
    auto waiting = waiter->wait(kReflectionWait);
    target = reflected_stanza_id(co_await std::move(waiting));
    if (!target) {
      base::log::warn(kLogTarget,
                      "caption flow: no reflection for {} in {}; sending the caption unattached",
                      id, chat);
    }
  }

  // Derived from the media's id, so the same media gives the same caption id each time: "loc"
  // gives "loc-cap".
  auto caption_id = LocalMessageId::from_string(id + "-cap");
  if (!caption_id) {
    base::log::warn(kLogTarget, "caption flow: caption local message id build failed");
    co_return;
  }
  SendMessageCommand caption_command{
      .chat_id = command.chat_id,
      .local_id = std::move(*caption_id),
      .account = command.account,
      .content = {OutgoingMessageContent::Text{.text = std::move(caption)}},
      .is_group = command.is_group,
      .attach_to = std::move(target),
  };
  // The caption's own outcome is discarded; the flow ends here either way.
  auto sending = send_ctx.send_synthesized(std::move(caption_command));
  (void)co_await std::move(sending);
}

}  // namespace

std::optional<std::string> reflected_stanza_id(const std::optional<SharedEvent>& event) {
  // The optional is empty after a timeout, and the shared event inside it may itself be null; both
  // are ruled out before the event is read.
  if (!event || !*event) return std::nullopt;
  const auto* delivered = (*event)->get_if<tessarin_proto::events::OutgoingMessageDelivered>();
  if (!delivered || delivered->stanza_id.empty()) return std::nullopt;
  return delivered->stanza_id;
}

rt::Task<void> run_send_flow(SendMessageCommand command, ops::send::SendFlowCtx ctx) {
  // Lives in this coroutine's frame. The caption flow holds it by reference, which stays valid
  // because that flow is awaited to its end below.
  ops::send::ActorSendCtx send_ctx(std::move(ctx));
  // Only OMEMO 2 keeps a caption inside its message: without one in plaintext, there is none
  // in any mode, and the chat's mode need not be read.
  std::string caption = separate_caption(command.content, ChatEncryptionMode::Plaintext);
  if (!caption.empty()) {
    auto reading_mode = tessarin_proto::ops::encryption::chat_encryption_mode_or_plaintext(
        send_ctx.context().account, command.chat_id.str());
    // The second call can only keep the caption or clear it. A photo captioned "hi" in an OMEMO 2
    // chat passes the plaintext check, is cleared here and takes the simple path with its caption
    // still in the content. The command is moved only after this, since both calls read it.
    caption = separate_caption(command.content, co_await std::move(reading_mode));
  }
  if (caption.empty()) {
    auto sending = send_ctx.send(std::move(command));
    (void)co_await std::move(sending);
    co_return;
  }
  auto flowing = run_caption_flow(std::move(command), std::move(caption), send_ctx);
  co_await std::move(flowing);
}

}  // namespace tessarin_session::actor::send_flows
