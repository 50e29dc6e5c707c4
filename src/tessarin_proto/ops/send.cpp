// send_one: one queued outgoing message from its row to the owner task's queue. Part of
// tessarin_proto::ops::send.

#include "tessarin_proto/ops/send.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_proto::ops::send {

namespace {

namespace db_message = tessarin_data::db::message;
using db_message::ClaimOutcome;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::enums::ChatEncryptionMode;

// The first two texts reach the user through publish_send_failed. The third is the error of a seal
// that needs an engine when there is none.
constexpr std::string_view kNotSaved = "The message could not be saved, so it was not sent";
constexpr std::string_view kNotBuilt = "The message could not be built, so it was not sent";
constexpr std::string_view kNotConnected = "not connected; cannot encrypt";

// A media kind whose file is uploaded before its message goes out.
bool carries_file(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& v) {
        // Decided at compile time for each content type: one without a file_path member carries no
        // file. An empty path counts as no file too, so such a message takes the ordinary road.
        if constexpr (requires { v.file_path; }) {
          return !v.file_path.empty();
        } else {
          return false;
        }
      },
      content.value);
}

// Claims without the ordering guard, for fail_unbuildable: a message that will never go out need
// not wait behind older ones.
rt::Task<base::Result<ClaimOutcome>> claim_row(tessarin_data::db::Pool pool, const SendContext& ctx,
                                               const SendMessageCommand& command) {
  co_return co_await db_message::try_claim_for_send(std::move(pool), ctx.account,
                                                    command.local_id.str());
}

// The media road: the same ordering and claim checks, then the session's media send.
rt::Task<SendOutcome> claim_and_send_media(const SendContext& ctx, SendMessageCommand command) {
  // Refers into the command, so it must not be read after the command is moved into send_media.
  const std::string& local_id = command.local_id.str();
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kSendLogTarget, "spawn_send media: db open failed for {}; skipping", local_id);
    // Without a database the row cannot be claimed, and an unclaimed upload could run twice. The
    // ordinary road goes on in the same case.
    co_return SendOutcome::Deferred;
  }
  // The claim is always asked for on this road; only the ordering guard depends on the command,
  // and is left out for an attached one.
  auto guarding = guard_and_claim(*pool, ctx, command, !has_attach_target(command), true);
  GuardedClaim guarded = co_await std::move(guarding);
  if (guarded.held_by) co_return SendOutcome::Deferred;
  // The claim has a value here: it was asked for and nothing holds the message back.
  const base::Result<ClaimOutcome>& claim = *guarded.claim;
  if (!claim) {
    base::log::warn(kSendLogTarget,
                    "spawn_send media: try_claim_for_send failed for {}: {}; skipping to avoid "
                    "duplicate upload",
                    local_id, claim.error().to_string());
    co_return SendOutcome::Deferred;
  }
  switch (*claim) {
    case ClaimOutcome::Claimed:
      break;
    case ClaimOutcome::Missing:
      base::log::warn(kSendLogTarget,
                      "spawn_send media: {} has no durable row; reporting the failure", local_id);
      // There is no row whose status could show the failure, so the event is what reports it.
      publish_send_failed(ctx, command, std::string(kNotSaved), false);
      co_return SendOutcome::Failed;
    case ClaimOutcome::NotSendable:
      base::log::debug(kSendLogTarget,
                       "spawn_send media: {} already claimed/confirmed/unsendable; skipping",
                       local_id);
      co_return SendOutcome::Failed;
    case ClaimOutcome::AlreadyPending:
    case ClaimOutcome::AlreadyConfirmed:
      base::log::debug(kSendLogTarget,
                       "spawn_send media: {} already claimed/confirmed/unsendable; skipping",
                       local_id);
      co_return SendOutcome::Deferred;
  }
  // Announced only once the claim has moved the row to Processing, so a held or skipped message
  // shows no progress.
  publish_processing(ctx, command);
  std::string nick;
  // The nickname stays empty for a one-to-one chat and for a room missing from the map, as
  // send_media expects.
  if (command.is_group) {
    if (auto found = ctx.room_nicks.find(command.chat_id.str()); found != ctx.room_nicks.end()) {
      nick = found->second;
    }
  }
  co_return co_await ctx.actor.send_media(std::move(nick), std::move(command));
}

// Whether the row may go out now; none when it may, else the outcome to stop with.
std::optional<SendOutcome> claim_outcome(const SendContext& ctx, const SendMessageCommand& command,
                                         const base::Result<ClaimOutcome>& claim) {
  const std::string& local_id = command.local_id.str();
  // A claim that fails with an error does not stop this road, unlike the media road, where a
  // second upload is at stake. The send goes on as if claimed, with its processing event.
  if (!claim) {
    base::log::warn(kSendLogTarget, "try_claim_for_send failed: {}", claim.error().to_string());
    publish_processing(ctx, command);
    return std::nullopt;
  }
  switch (*claim) {
    case ClaimOutcome::Claimed:
      publish_processing(ctx, command);
      return std::nullopt;
    case ClaimOutcome::AlreadyPending:
      base::log::debug(kSendLogTarget,
                       "spawn_send: {} is already pending; leaving durable queue state unchanged",
                       local_id);
      return SendOutcome::Deferred;
    case ClaimOutcome::AlreadyConfirmed:
      base::log::debug(kSendLogTarget, "spawn_send: {} already confirmed, skipping", local_id);
      return SendOutcome::Deferred;
    case ClaimOutcome::NotSendable:
      base::log::debug(kSendLogTarget, "spawn_send: {} is not in a sendable state; skipping",
                       local_id);
      return SendOutcome::Failed;
    case ClaimOutcome::Missing:
      base::log::warn(kSendLogTarget, "spawn_send: {} has no DB row; reporting the failure",
                      local_id);
      publish_send_failed(ctx, command, std::string(kNotSaved), false);
      return SendOutcome::Failed;
  }
  // Each case above returns, so this is reached only by a value outside the listed ones.
  return SendOutcome::Failed;
}

// The ordering guard (`guard`) and the claim (unless `skip_claim`): none when the send may go
// on, else the outcome to stop with.
rt::Task<std::optional<SendOutcome>> guard_and_claim_for_wire(const SendContext& ctx,
                                                              const SendMessageCommand& command,
                                                              bool guard, bool skip_claim) {
  // Nothing to check and nothing to claim, as for a fastened follow-up sent without a claim: the
  // database is not opened.
  if (!guard && skip_claim) co_return std::nullopt;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    // An unavailable database does not block the send; the processing event is published as it
    // would be after a claim.
    if (!skip_claim) publish_processing(ctx, command);
    co_return std::nullopt;
  }
  auto guarding = guard_and_claim(*pool, ctx, command, guard, !skip_claim);
  GuardedClaim guarded = co_await std::move(guarding);
  // A held message was not claimed, so its row is still as it was and a later send can take it.
  if (guarded.held_by) co_return SendOutcome::Deferred;
  if (!guarded.claim) co_return std::nullopt;
  co_return claim_outcome(ctx, command, *guarded.claim);
}

// A message that cannot be built never will be: its row fails instead of staying Queued for
// every later send of the chat. The claim makes sure a row in flight or sent is left alone.
rt::Task<SendOutcome> fail_unbuildable(const SendContext& ctx, const SendMessageCommand& command,
                                       bool skip_claim) {
  // With skip_claim there is no row to change, and only the failure event below is published.
  if (!skip_claim) {
    auto pool = co_await tessarin_data::db::open();
    if (!pool) co_return SendOutcome::Deferred;
    auto claim = co_await claim_row(*pool, ctx, command);
    if (!claim) {
      base::log::warn(kSendLogTarget, "try_claim_for_send failed: {}", claim.error().to_string());
      co_return SendOutcome::Deferred;
    }
    // Another path owns the row, or there is none. AlreadyPending gives Deferred with no failure
    // event; Missing has its own event published by claim_outcome, so kNotBuilt is not reported on
    // top.
    if (*claim != ClaimOutcome::Claimed) {
      co_return claim_outcome(ctx, command, claim).value_or(SendOutcome::Deferred);
    }
    // The claim left the row in Processing; this ends it as Failed. If the update fails, that is
    // logged and the user is still told.
    auto failed = co_await db_message::update_send_status(
        *pool, ctx.account, command.local_id.str(), tessarin_core::enums::SendStatus::Failed);
    if (!failed) {
      base::log::warn(kSendLogTarget, "marking {} failed: {}", command.local_id.str(),
                      failed.error().to_string());
    }
  }
  publish_send_failed(ctx, command, std::string(kNotBuilt), false);
  co_return SendOutcome::Failed;
}

// Without an OMEMO engine only a chat that is sent in the clear can go out; a plaintext send
// to a private (members-only, non-anonymous) room is refused as it is with the engine.
rt::Task<base::Result<SealedStanza>> seal_without_omemo(const SendContext& ctx,
                                                        const SendMessageCommand& command,
                                                        xmpp::Element stanza) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  // Three answers are possible: an error, which is passed on; a namespace, meaning the chat needs
  // OMEMO and cannot be served without an engine; or none, which lets the stanza through
  // unchanged.
  auto choosing =
      encryption::omemo_send_namespace(*pool, ctx.account, command.chat_id.str(), command.is_group);
  auto version = co_await std::move(choosing);
  if (!version) co_return std::move(version.error());
  if (*version) co_return base::fail(std::string(kNotConnected));
  co_return SealedStanza{std::move(stanza), {}};
}

// With an engine the choice between plaintext and encryption is the engine's; without one, only a
// chat that needs no encryption passes.
rt::Task<base::Result<SealedStanza>> seal(const SendContext& ctx, const SendMessageCommand& command,
                                          xmpp::Element stanza) {
  if (ctx.omemo) co_return co_await ctx.omemo->maybe_encrypt_stanza(std::move(stanza), command);
  co_return co_await seal_without_omemo(ctx, command, std::move(stanza));
}

// Omitted devices do not fail the send; they only lead to a notice in the chat. An empty list or a
// missing engine makes this a no-op.
rt::Task<void> publish_omitted(const SendContext& ctx, const SendMessageCommand& command,
                               std::vector<OmittedDevice> omitted) {
  if (!ctx.omemo || omitted.empty()) co_return;
  co_await ctx.omemo->publish_omitted_feedback(command, std::move(omitted));
}

// Ends a send whose encryption failed. The row is set to Failed before the plan is abandoned,
// because abandoning an attached caption leaves it as a Queued message of its own. The event and
// the rollback happen even when the database cannot be opened here.
rt::Task<SendOutcome> encryption_failed(const SendContext& ctx, const SendMessageCommand& command,
                                        const base::Error& error, LocalRowPlan plan) {
  const std::string chat = command.chat_id.str();
  const std::string text = error.to_string();
  // True only for a one-to-one chat with an engine that reports no eligible device. It selects the
  // stored notice and the review_devices flag of the event, and it implies that ctx.omemo is set
  // where the notice is stored.
  const bool blocked = ctx.omemo && ctx.omemo->no_eligible_devices(error) && !command.is_group;
  base::log::warn(kSendLogTarget, "OMEMO encrypt failed for {}: {}; not sending", chat, text);
  if (auto pool = co_await tessarin_data::db::open()) {
    auto failed = co_await db_message::update_send_status(
        *pool, ctx.account, command.local_id.str(), tessarin_core::enums::SendStatus::Failed);
    (void)failed;
    if (blocked) {
      auto stored = co_await ctx.omemo->persist_client_feedback(blocked_send_notice(command));
      if (!stored) {
        base::log::warn(kSendLogTarget, "OMEMO blocked-send feedback persistence failed: {}",
                        stored.error().to_string());
      }
    }
  }
  publish_send_failed(ctx, command, "Encryption failed: " + text, blocked);
  co_await abandon_local_plan(ctx, std::move(plan), command);
  co_return SendOutcome::Failed;
}

// Processing -> Pending with the stream id; false when another path moved the row away.
rt::Task<bool> promote_to_wire(const SendContext& ctx, const SendMessageCommand& command) {
  const std::string& local_id = command.local_id.str();
  auto pool = co_await tessarin_data::db::open();
  // Only a row known to have moved away stops the send; a database that cannot be opened or
  // queried lets it go on.
  if (!pool) co_return true;
  auto promoted = co_await pool->run([&](SQLite::Database& db) -> base::Result<bool> {
    // mark_sending succeeds when it moves the row. When it does not, a message without a row, such
    // as a follow-up, may still go out, while an existing row means that another path has taken it
    // back.
    if (db_message::mark_sending(db, ctx.account, local_id, ctx.sm_stream_id)) return true;
    return !db_message::message_exists(db, ctx.account, local_id);
  });
  if (!promoted) {
    base::log::warn(kSendLogTarget, "mark_sending failed for {}: {}", local_id,
                    promoted.error().to_string());
    co_return true;
  }
  if (!*promoted) {
    base::log::info(kSendLogTarget, "send {} was requeued before reaching the wire; abandoning",
                    local_id);
  }
  co_return *promoted;
}

bool has_body(const xmpp::Element& stanza) {
  return stanza.is("message", xmpp::ns::kClient) &&
         stanza.child("body", xmpp::ns::kClient) != nullptr;
}

// The built stanza of the fastened road, sealed with OMEMO 2 for the chat.
rt::Task<std::optional<xmpp::Element>> build_fastened(const SendContext& ctx,
                                                      const SendMessageCommand& command,
                                                      const WireForm::Fastened& fastened) {
  xmpp::Element stanza = engine::outbound::build_fastened_translation_message(
      command, fastened.target_id, fastened.translation);
  // Starts as a failure, so a missing engine takes the same branch as a failed encryption and a
  // translation is never pushed in the clear.
  base::Result<SealedStanza> sealed = base::fail(std::string(kNotConnected));
  if (ctx.omemo) {
    sealed = co_await ctx.omemo->encrypt_fastened_translation(std::move(stanza), command,
                                                              fastened.target_id);
  }
  if (!sealed) {
    base::log::warn(kSendLogTarget, "encrypting a translation for {} failed: {}",
                    command.chat_id.str(), sealed.error().to_string());
    co_return std::nullopt;
  }
  co_await publish_omitted(ctx, command, std::move(sealed->omitted));
  co_return std::move(sealed->stanza);
}

}  // namespace

// The order of the steps matters. The mode hold comes first, then the build, so a message that
// cannot be built leaves no echo; the claim precedes the encryption, and the promotion comes
// directly before the push. A plain one-to-one text thus goes from Queued to Processing at the
// claim and to Pending at the promotion, and its echo is stored after the push.
rt::Task<SendOutcome> send_one(const SendContext& ctx, SendMessageCommand command, WireForm form,
                               bool skip_claim, std::optional<encryption::ChatModeRead> chat_mode) {
  const std::string local_id = command.local_id.str();
  const std::string chat = command.chat_id.str();

  // The chat's mode holds a one-to-one send and labels the echo, which an attached message
  // has in a group too.
  const bool echoed = !form.fastened() && (!command.is_group || has_attach_target(command));
  if (echoed && !chat_mode) chat_mode = co_await encryption::chat_mode_read(ctx.account, chat);
  // chat_mode has a value here: a one-to-one command that is not fastened is always echoed, so the
  // mode was given or has just been read.
  if (!form.fastened() && !command.is_group && chat_mode->unset) {
    base::log::debug(kSendLogTarget, "send {} held until {} has an encryption mode", local_id,
                     chat);
    co_return SendOutcome::Deferred;
  }
  // Media leaves here, after the hold but before any stanza or plan exists; form and skip_claim
  // play no part from this point.
  if (carries_file(command.content))
    co_return co_await claim_and_send_media(ctx, std::move(command));

  std::optional<xmpp::Element> stanza;
  if (const auto* fastened = std::get_if<WireForm::Fastened>(&form.value)) {
    stanza = co_await build_fastened(ctx, command, *fastened);
    if (!stanza) co_return SendOutcome::Failed;
  } else {
    auto mentions = co_await resolve_mentions(ctx, command);
    if (std::holds_alternative<WireForm::Stripped>(form.value)) {
      // The translations are dropped from a copy, so the plan, the tracked send and a requeue
      // still see the full command.
      SendMessageCommand stripped = command;
      stripped.translations.clear();
      stanza = engine::outbound::build_send_message(stripped, ctx.account, mentions);
    } else {
      stanza = engine::outbound::build_send_message(command, ctx.account, mentions);
    }
    if (!stanza) {
      base::log::warn(kSendLogTarget, "SendMessage: could not build stanza for chat {}", chat);
      co_return co_await fail_unbuildable(ctx, command, skip_claim);
    }
  }

  // Planning already publishes a one-to-one echo, so from here on a failure has to deal with the
  // plan. Plaintext stands in when no mode was read, as for an ordinary group message, or when the
  // mode read has no value.
  LocalRowPlan plan =
      plan_local_row(ctx, command, form,
                     chat_mode ? chat_mode->mode.value_or(ChatEncryptionMode::Plaintext)
                               : ChatEncryptionMode::Plaintext);
  // Captions and fastened follow-ups belong to another message and do not wait behind older ones.
  const bool guard = !form.fastened() && !has_attach_target(command);
  auto claiming = guard_and_claim_for_wire(ctx, command, guard, skip_claim);
  if (auto stop = co_await std::move(claiming)) co_return *stop;

  // A fastened stanza was already sealed by build_fastened; sealing it again would encrypt it
  // twice.
  if (!form.fastened()) {
    auto sealed = co_await seal(ctx, command, std::move(*stanza));
    if (!sealed)
      co_return co_await encryption_failed(ctx, command, sealed.error(), std::move(plan));
    // The stanza was moved into seal, so it has to be filled again before it is inspected and
    // pushed.
    stanza = std::move(sealed->stanza);
    co_await publish_omitted(ctx, command, std::move(sealed->omitted));
  }

  // Encryption takes time, and the row may have been requeued meanwhile. Stopping here leaves the
  // message to that other path instead of sending it twice.
  if (!co_await promote_to_wire(ctx, command)) co_return SendOutcome::Deferred;

  // Read now, because the next statement moves the stanza away.
  const bool group_body = command.is_group && has_body(*stanza);
  // The command is copied into the tracked send, not moved, since the failure branch below still
  // needs it.
  auto pushed = ctx.sender.send_tracked_stanza(
      std::move(*stanza), transport::TrackedSend{.command = command, .account = ctx.account});
  if (!pushed) {
    const std::string error = pushed.error().to_string();
    // The rollback turns the caption into a queued message of its own, so it is not handed to
    // requeue_pending_send as well. Any other message goes back to the actor with its translations
    // and counts as Deferred.
    if (std::holds_alternative<LocalRowPlan::Attach>(plan.value)) {
      base::log::error(kSendLogTarget,
                       "failed to send an attached message: {}; keeping it unattached", error);
      publish_send_failed(ctx, command, "Could not send the caption: " + error, false);
      co_await abandon_local_plan(ctx, std::move(plan), command);
      co_return SendOutcome::Failed;
    }
    base::log::error(kSendLogTarget, "failed to send message: {}; re-queuing for next connection",
                     error);
    ctx.actor.requeue_pending_send(std::move(command));
    co_return SendOutcome::Deferred;
  }
  // Announced only after a successful push, and only for a group message whose final stanza has a
  // body.
  if (group_body) {
    ctx.events.do_send(events::PublishEvent::from(
        events::MucBodySent{.room_jid = chat, .sent_at = tessarin_core::time::now_unix()}));
  }
  // Applied last, so a failed push leaves no echo stored as sent.
  co_await apply_local_plan(ctx, std::move(plan));
  co_return SendOutcome::Sent;
}

}  // namespace tessarin_proto::ops::send
