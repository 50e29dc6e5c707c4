#pragma once

// Sending one queued outgoing message: the hold while a one-to-one chat has no encryption mode,
// the ordering guard behind older unsent messages of the chat, the claim of the row (Queued ->
// Processing), the stanza build, the encryption, the promotion (Processing -> Pending with the
// stream id) and the tracked push onto the connection owner task's queue, with the local echo
// planned before and applied or rolled back after. Every change of a row's send status is one
// conditional update, so whoever else moves the row in between makes the send stop instead of
// sending twice.
//
//   SendContext ctx{.sender = sender, .actor = session_send, .account = "me@example.org",
//                   .events = bus};
//   SendOutcome outcome = co_await send_message(ctx, std::move(command));
//
// Files: send_guard.cpp (mentions), send_plan.cpp (local echo plan),
// send_feedback.cpp (events, blocked notice, sent echo), send.cpp (send_one),
// send_followups.cpp (fastened translations, send_message, send_synthesized_message).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_core/models/feedback.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/engine/mentions.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/transport.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::send {

using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::models::MessageTranslation;
using tessarin_core::models::XmppMessage;

inline constexpr std::string_view kSendLogTarget = "tessarin_proto::ops::send";

// What became of one send.
enum class SendOutcome {
  // The stanza is on the owner task's queue (or the media send put its message there).
  Sent,
  // Nothing went out now and nothing is lost: the message is held until its chat has an
  // encryption mode, waits behind an older send of its chat, is already in flight or sent,
  // or was put back for the next connection. Its row keeps a state from which it is sent.
  Deferred,
  // The message will not go out by itself: it has no row, cannot be built, could not be
  // encrypted, or its upload failed. The user has been told.
  Failed,
};

std::string_view outcome_name(SendOutcome outcome);

// What the session does for the send flow. Implemented by the session's send context.
class SendActor {
 public:
  // Puts the command back so that it is sent on the next connection; returns at once.
  virtual void requeue_pending_send(SendMessageCommand command) = 0;
  // The whole media send (upload, then the message) of a claimed media command; `own_nick` is
  // the own nickname in the room, empty when none is known or for a one-to-one chat.
  virtual rt::Task<SendOutcome> send_media(std::string own_nick, SendMessageCommand command) = 0;

 protected:
  ~SendActor() = default;
};

// One recipient device that an encryption left out.
struct OmittedDevice {
  std::string jid;
  std::uint32_t device = 0;
  // Why, as the encryption words it.
  std::string reason;
  bool operator==(const OmittedDevice&) const = default;
};

// A stanza ready for the wire and the devices its encryption left out.
struct SealedStanza {
  xmpp::Element stanza;
  std::vector<OmittedDevice> omitted;
};

// The OMEMO side of a send, present while the session has a connected OMEMO engine.
class OmemoContext {
 public:
  // The stanza as it goes out for the chat's stored mode: unchanged for a plaintext chat,
  // sealed otherwise; fails for example when no recipient device may receive it, or for a
  // plaintext send to a private room.
  virtual rt::Task<base::Result<SealedStanza>> maybe_encrypt_stanza(
      xmpp::Element stanza, const SendMessageCommand& command) = 0;
  // A fastened translation follow-up sealed with OMEMO 2 for the chat's recipients: bodies
  // removed, the encrypted element, the fasten shell for `target_id` and the store hint.
  virtual rt::Task<base::Result<SealedStanza>> encrypt_fastened_translation(
      xmpp::Element stanza, const SendMessageCommand& follow_up, std::string target_id) = 0;
  // Whether an encryption error means that no recipient device may receive the message.
  virtual bool no_eligible_devices(const base::Error& error) const = 0;
  // Stores the chat notice about devices left out (nothing when none were); logs its failure.
  virtual rt::Task<void> publish_omitted_feedback(const SendMessageCommand& command,
                                                  std::vector<OmittedDevice> omitted) = 0;
  // Stores a client-feedback notice in its chat and announces it.
  virtual rt::Task<base::Result<void>> persist_client_feedback(
      tessarin_core::models::ClientFeedback notice) = 0;
  // The number of devices the engine knows for the chat.
  virtual rt::Task<base::Result<std::size_t>> known_devices(tessarin_core::models::ChatId chat) = 0;

 protected:
  ~OmemoContext() = default;
};

// What the session gives one send; borrowed for the whole call.
struct SendContext {
  transport::XmppSender sender;
  SendActor& actor;
  // The account's bare JID, the account of every query.
  std::string account;
  // The own nickname per room, by chat id text.
  std::map<std::string, std::string, std::less<>> room_nicks;
  rt::Addr<events::EventBus> events;
  // The stream-management id of the current stream; none without stream management.
  std::optional<std::string> sm_stream_id;
  // None while not connected: an encrypted chat then fails with "not connected; cannot
  // encrypt".
  OmemoContext* omemo = nullptr;
};

// How the translations of a command travel.
struct WireForm {
  // Inside the stanza.
  struct Inline {};
  // Not in the stanza (they follow as fastened stanzas, or not at all).
  struct Stripped {};
  // The command is a follow-up of `fastening_command` and the stanza fastens `translation` to
  // the already sent message `target_id`.
  struct Fastened {
    std::string target_id;
    MessageTranslation translation;
  };
  std::variant<Inline, Stripped, Fastened> value;

  bool fastened() const { return std::holds_alternative<Fastened>(value); }
};

// The local echo of one send: made after the build, applied after the push, rolled back when
// the send fails afterwards.
struct LocalRowPlan {
  // A one-to-one message: the echo, already published, stored after the push.
  struct Echo {
    XmppMessage echo;
  };
  // A message attached to `target_id` (a caption after its media or location).
  struct Attach {
    XmppMessage echo;
    std::string target_id;
    // The chat is a group chat, whose row must stay one when the caption shows on its own.
    bool is_group = false;
  };
  std::variant<std::monostate, Echo, Attach> value;
};

// ---- The send ----

// Sends one command (see the top of this file). `skip_claim` is for messages without a row
// (fastened follow-ups, captions): no claim and no processing event. `chat_mode`: the chat's
// mode as the caller has just read it; read here when none is given and the send needs it.
//
// The hold: a one-to-one command is not sent while its chat has no encryption mode yet. The
// ordering guard: nor while an older outgoing message of the chat is still on its way (by
// time, then insertion order; see older_unsent_row of the message store); a caption is never
// held by it, and an error of the guard counts as not held.
rt::Task<SendOutcome> send_one(const SendContext& ctx, SendMessageCommand command, WireForm form,
                               bool skip_claim,
                               std::optional<encryption::ChatModeRead> chat_mode = std::nullopt);

// One queued command with its translations: loads the outgoing translation, decides whether
// the translations travel inline or follow as fastened stanzas, runs send_one and, only when
// it was sent, the follow-ups in order. The outcome is send_one's.
rt::Task<SendOutcome> send_message(const SendContext& ctx, SendMessageCommand command);

// A message the system composed (a caption): loads its outgoing translation, drops the
// translations in a legacy-OMEMO chat, and runs send_one without a claim (it has no row).
rt::Task<SendOutcome> send_synthesized_message(const SendContext& ctx, SendMessageCommand command);

// The follow-up that carries one translation of `main`: a new local id with the prefix
// "translation", a plain text content with the translation's body, no reply, link metadata,
// mentions, translations or attach target; every other field copied.
SendMessageCommand fastening_command(const SendMessageCommand& main,
                                     const MessageTranslation& translation);

// ---- Ordering guard, mentions and plan ----

// The ordering guard and the claim of the row (Queued -> Processing), in one turn of the pool.
struct GuardedClaim {
  // The older message of the chat that holds the send back; none when nothing does (or the
  // guard was not asked for, or failed).
  std::optional<std::string> held_by;
  // The claim's outcome; none when the send is held or no claim was asked for.
  std::optional<base::Result<tessarin_data::db::message::ClaimOutcome>> claim;
};
// `guard`: check for an older unsent message of the chat first; `claim`: claim the row when
// nothing holds it.
rt::Task<GuardedClaim> guard_and_claim(tessarin_data::db::Pool pool, const SendContext& ctx,
                                       const SendMessageCommand& command, bool guard, bool claim);

// One entry per mention specification, in order, the nicknames resolved against the room's
// stored occupants; empty unless a group command carries mentions.
rt::Task<std::vector<engine::outbound::ResolvedMention>> resolve_mentions(
    const SendContext& ctx, const SendMessageCommand& command);

// Whether the command is attached to another message (a caption).
bool has_attach_target(const SendMessageCommand& command);
// `mode`: the chat's encryption mode, which labels a one-to-one or attached echo.
LocalRowPlan plan_local_row(const SendContext& ctx, const SendMessageCommand& command,
                            const WireForm& form, ChatEncryptionMode mode);
rt::Task<void> apply_local_plan(const SendContext& ctx, LocalRowPlan plan);
// Undoes an Attach plan: the target loses the caption, the caption becomes a Queued message
// of its own. Never fails; failures are logged.
rt::Task<void> abandon_local_plan(const SendContext& ctx, LocalRowPlan plan,
                                  const SendMessageCommand& command);

// ---- Feedback ----

// MessageSendStatusUpdated with Processing.
void publish_processing(const SendContext& ctx, const SendMessageCommand& command);
// MessageSendFailed with the command's text as the text to restore. Changes no row.
void publish_send_failed(const SendContext& ctx, const SendMessageCommand& command,
                         std::string error, bool review_devices);
// The translated "No verified device can receive this encrypted message. ..." notice text.
std::string send_blocked_text();
// The notice stored when no device of a one-to-one chat may receive an encrypted message.
tessarin_core::models::ClientFeedback blocked_send_notice(const SendMessageCommand& command);
// Stores the sent echo (a new row, or the queued row updated; a confirmed row stays confirmed)
// and publishes its chat's entry, in a detached task on `executor`; returns at once. Every
// failure ends the task silently.
void store_sent_echo(const rt::Executor& executor, const SendContext& ctx, XmppMessage message,
                     bool is_group);

}  // namespace tessarin_proto::ops::send
