// The local echo of a send: made after the build (a one-to-one echo is shown at once), stored
// or merged into its target after the push, and undone when the send fails afterwards. Part of
// tessarin_proto::ops::send.

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_attachment.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/chat.hpp"
#include "tessarin_proto/ops/mam_resolved.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/upload_echo.hpp"

namespace tessarin_proto::ops::send {

namespace {

namespace db_message = tessarin_data::db::message;

void publish_echo(const SendContext& ctx, XmppMessage echo) {
  ctx.events.do_send(events::PublishEvent::from(events::MessageReceived{std::move(echo)}));
}

// Merges an attached caption into its target; false when it must show as a message of its
// own instead.
rt::Task<bool> merge_own_attachment(const SendContext& ctx, const LocalRowPlan::Attach& plan) {
  // Without a database the answer is false, which makes apply_local_plan show the caption as its
  // own message.
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return false;
  // The merge consumes a copy. The plan's echo must stay whole, because the caller publishes and
  // stores it when this returns false.
  XmppMessage pending = plan.echo;
  pending.send_status = tessarin_core::enums::SendStatus::Pending;
  pending.read_receipt = tessarin_core::enums::ReadReceipt::None;
  auto applied = co_await db_message::store_or_apply_message_attachment(
      *pool, ctx.account, std::move(pending), plan.target_id);
  if (!applied) {
    base::log::warn(kSendLogTarget, "outgoing attach-to merge failed chat={} target={}: {}",
                    plan.echo.chat_id.str(), plan.target_id, applied.error().to_string());
    co_return false;
  }
  const bool consumed = applied->consumed;
  // Attachments resolved along the way are published even when the caption itself was not
  // consumed.
  mam::publish_resolved_attachments(ctx.events, std::move(applied->resolved));
  co_return consumed;
}

// Empties the target's caption, passing along the echo's author, and announces the changed
// message. Failures are only logged, so abandon_local_plan carries on and still keeps the caption
// text.
rt::Task<void> clear_location_caption(const SendContext& ctx, tessarin_data::db::Pool pool,
                                      const LocalRowPlan::Attach& plan) {
  const std::string chat = plan.echo.chat_id.str();
  const auto author = db_message::author_of(plan.echo);
  auto cleared =
      co_await pool.run([&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return db_message::set_message_caption(db, ctx.account, chat, plan.target_id, "", author);
      });
  if (!cleared) {
    base::log::warn(kSendLogTarget, "clearing the caption of location {} in {} failed: {}",
                    plan.target_id, chat, cleared.error().to_string());
    co_return;
  }
  // No id came back, so there is no changed message to reload or announce.
  if (!*cleared) co_return;
  auto target = co_await db_message::load_message_by_id(pool, ctx.account, chat, **cleared);
  if (target && *target) {
    ctx.events.do_send(
        events::PublishEvent::from(events::MessageContentUpdated{std::move(**target)}));
  }
}

}  // namespace

// An empty target id counts as none. A true result also guarantees that attach_to holds a value,
// which plan_local_row relies on when it dereferences it.
bool has_attach_target(const SendMessageCommand& command) {
  return command.attach_to && !command.attach_to->empty();
}

// A fastened follow-up gets an empty plan, and so does a group message without a target. A
// one-to-one message is published here and planned as Echo. With a target, in a group or not,
// nothing is shown yet, because the caption may still merge into another message.
LocalRowPlan plan_local_row(const SendContext& ctx, const SendMessageCommand& command,
                            const WireForm& form, ChatEncryptionMode mode) {
  if (form.fastened()) return LocalRowPlan{};
  const bool attached = has_attach_target(command);
  if (!attached && command.is_group) return LocalRowPlan{};
  XmppMessage echo =
      upload::build_one_to_one_echo(command, ctx.account, mode, tessarin_core::time::now_unix());
  if (attached) {
    return LocalRowPlan{
        LocalRowPlan::Attach{std::move(echo), *command.attach_to, command.is_group}};
  }
  // Passes a copy, since the same echo then moves into the plan to be stored later.
  publish_echo(ctx, echo);
  return LocalRowPlan{LocalRowPlan::Echo{std::move(echo)}};
}

rt::Task<void> apply_local_plan(const SendContext& ctx, LocalRowPlan plan) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (auto* echo = std::get_if<LocalRowPlan::Echo>(&plan.value)) {
    // The flag can be a fixed false: plan_local_row makes an Echo only for commands that are not
    // for a group. It was published there, so it is only stored here.
    store_sent_echo(executor, ctx, std::move(echo->echo), false);
    co_return;
  }
  auto* attach = std::get_if<LocalRowPlan::Attach>(&plan.value);
  if (!attach) co_return;
  // The merge has to be tried first; publishing before it would show a consumed caption twice, in
  // its target and as a separate message.
  if (co_await merge_own_attachment(ctx, *attach)) co_return;
  // The caption shows as a message of its own in the chat it was sent to.
  publish_echo(ctx, attach->echo);
  store_sent_echo(executor, ctx, std::move(attach->echo), attach->is_group);
}

// Acts only on an Attach plan. The caption is taken off its target and then kept as a queued
// message in its own chat. The event comes last, so it announces a row that exists.
rt::Task<void> abandon_local_plan(const SendContext& ctx, LocalRowPlan plan,
                                  const SendMessageCommand& command) {
  auto* attach = std::get_if<LocalRowPlan::Attach>(&plan.value);
  if (!attach) co_return;
  const std::string chat = command.chat_id.str();
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kSendLogTarget, "unsent caption {} in {}: db unavailable, caption dropped",
                    attach->echo.id, chat);
    co_return;
  }
  co_await clear_location_caption(ctx, *pool, *attach);
  XmppMessage own = std::move(attach->echo);
  // Set before the insert, so the stored row, the chat entry and the published event agree on the
  // status.
  own.send_status = tessarin_core::enums::SendStatus::Queued;
  own.read_receipt = tessarin_core::enums::ReadReceipt::None;
  auto kept = co_await db_message::insert_message(*pool, ctx.account, own);
  if (!kept) {
    base::log::warn(kSendLogTarget, "unsent caption {} in {} could not be kept: {}", own.id, chat,
                    kept.error().to_string());
    // Without a stored row nothing is published, so no message appears that the database does not
    // hold.
    co_return;
  }
  const chat::AccountCtx account{.pool = *pool, .events = ctx.events, .account = ctx.account};
  const std::optional<bool> is_group = command.is_group;
  auto recorded = co_await account.record_chat(own, is_group, false);
  // Only logged: the row is already stored, so the message is still published.
  if (!recorded) {
    base::log::warn(kSendLogTarget, "unsent caption {} in {}: chat not recorded: {}", own.id, chat,
                    recorded.error().to_string());
  }
  publish_echo(ctx, std::move(own));
}

}  // namespace tessarin_proto::ops::send
