// The send of one command with its translations: inline in the message, or, in a legacy-OMEMO
// chat, as fastened follow-ups sealed with OMEMO 2 after the message was sent. Part of
// tessarin_proto::ops::send.

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/translate.hpp"

namespace tessarin_proto::ops::send {

namespace {

using tessarin_core::enums::ChatEncryptionMode;

// Adds the outgoing translation, when one is wanted, to those the command carries.
rt::Task<void> add_outgoing_translations(const SendContext& ctx, SendMessageCommand& command) {
  auto loaded = co_await translate::load_translations(ctx.account, command);
  for (auto& translation : loaded.translations) {
    command.translations.push_back(std::move(translation));
  }
}

// The translations that follow the message as fastened stanzas: all of them in a legacy-OMEMO
// chat whose devices the engine knows (legacy OMEMO carries no translation inside), else none.
rt::Task<std::vector<MessageTranslation>> follow_up_translations(const SendContext& ctx,
                                                                 const SendMessageCommand& command,
                                                                 ChatEncryptionMode mode) {
  if (mode != ChatEncryptionMode::OmemoLegacy || command.translations.empty() || !ctx.omemo) {
    co_return std::vector<MessageTranslation>{};
  }
  auto devices = co_await ctx.omemo->known_devices(command.chat_id);
  if (!devices || *devices == 0) co_return std::vector<MessageTranslation>{};
  co_return command.translations;
}

}  // namespace

SendMessageCommand fastening_command(const SendMessageCommand& main,
                                     const MessageTranslation& translation) {
  SendMessageCommand follow_up = main;
  follow_up.local_id = tessarin_core::controller::LocalMessageId::from_unique("translation");
  follow_up.content = {
      tessarin_core::controller::OutgoingMessageContent::Text{.text = translation.body}};
  follow_up.reply = {};
  follow_up.link_metadata.reset();
  follow_up.mentions.clear();
  follow_up.translations.clear();
  follow_up.attach_to.reset();
  return follow_up;
}

rt::Task<SendOutcome> send_message(const SendContext& ctx, SendMessageCommand command) {
  // The chat's mode is read while the outgoing translation loads: neither needs the other.
  // Its arguments are copies, so the task may outlive this send.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto mode_reading =
      rt::spawn(executor, encryption::chat_mode_read(ctx.account, command.chat_id.str()));
  co_await add_outgoing_translations(ctx, command);
  auto joined = co_await mode_reading.join();
  encryption::ChatModeRead chat_mode =
      joined ? std::move(*joined) : encryption::ChatModeRead{.mode = base::fail("mode not read")};
  const base::Result<ChatEncryptionMode>& mode = chat_mode.mode;
  // An unread mode keeps the translations out of the stanza; the seal reads it again and
  // stops the send when it still cannot.
  std::vector<MessageTranslation> follow_ups;
  if (mode) follow_ups = co_await follow_up_translations(ctx, command, *mode);
  WireForm form{WireForm::Inline{}};
  if (!mode || !follow_ups.empty() || *mode == ChatEncryptionMode::OmemoLegacy) {
    form = {WireForm::Stripped{}};
  }
  const SendOutcome outcome =
      co_await send_one(ctx, command, std::move(form), false, std::move(chat_mode));
  if (outcome != SendOutcome::Sent) co_return outcome;
  const std::string target_id = command.local_id.str();
  for (const auto& translation : follow_ups) {
    WireForm fastened{WireForm::Fastened{.target_id = target_id, .translation = translation}};
    const SendOutcome followed =
        co_await send_one(ctx, fastening_command(command, translation), std::move(fastened), true);
    if (followed != SendOutcome::Sent) {
      base::log::debug(kSendLogTarget, "translation {} of {} not sent: {}", translation.lang,
                       target_id, outcome_name(followed));
    }
  }
  co_return outcome;
}

rt::Task<SendOutcome> send_synthesized_message(const SendContext& ctx, SendMessageCommand command) {
  co_await add_outgoing_translations(ctx, command);
  encryption::ChatModeRead chat_mode =
      co_await encryption::chat_mode_read(ctx.account, command.chat_id.str());
  const base::Result<ChatEncryptionMode>& mode = chat_mode.mode;
  if (!mode || *mode == ChatEncryptionMode::OmemoLegacy) command.translations.clear();
  WireForm form{WireForm::Inline{}};
  co_return co_await send_one(ctx, std::move(command), std::move(form), true, std::move(chat_mode));
}

}  // namespace tessarin_proto::ops::send
