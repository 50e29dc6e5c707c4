/*
 * Turns a send command into the row that stands for the message locally, and relabels a group row
 * with the room nickname. Small visitors reduce the content variant to file fields, a caption and
 * a message type; the builder joins these with the command's ids, the clock and the account. The
 * nickname step works on a finished row and relies on the kind the builder has set.
 */
#include "tessarin_app/commands/helpers/local_message.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "tessarin_core/format.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/engine/outbound.hpp"

namespace tessarin_app::commands::helpers {
namespace {

using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppMessage;

constexpr std::string_view kLocalFileScheme = "file://";

// The media fields of a content that carries a file.
struct LocalFileFields {
  std::string file_path;
  std::string caption;
  // Kinds without a duration keep this default, so the row's duration is never an empty string.
  std::string duration = "0";
};

// Chooses by type at compile time. Kinds derived from CaptionedFile share the first branch, so
// another one needs no change here; a file kind outside that base needs its own branch, or it
// falls to the last one and loses its path.
LocalFileFields local_file_fields(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& variant) -> LocalFileFields {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_base_of_v<OutgoingMessageContent::CaptionedFile, V>) {
          return {variant.file_path, variant.caption};
        } else if constexpr (std::is_same_v<V, OutgoingMessageContent::Audio>) {
          return {variant.file_path, {}, std::to_string(variant.duration_seconds)};
        } else if constexpr (std::is_same_v<V, OutgoingMessageContent::Sticker>) {
          return {variant.file_path, {}};
        } else {
          return {};
        }
      },
      content.value);
}

// The caption of the kinds that have one besides a file: a shared contact and a position.
std::string extra_caption(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& variant) -> std::string {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, OutgoingMessageContent::RosterShare> ||
                      std::is_same_v<V, OutgoingMessageContent::Location> ||
                      std::is_same_v<V, OutgoingMessageContent::LiveLocation>) {
          return variant.caption;
        } else {
          return {};
        }
      },
      content.value);
}

// Each alternative of the variant must have a msg_type member, or this does not compile.
tessarin_core::enums::MessageType content_type(const OutgoingMessageContent& content) {
  return std::visit([](const auto& variant) { return variant.msg_type; }, content.value);
}

bool is_position(const OutgoingMessageContent& content) {
  return std::holds_alternative<OutgoingMessageContent::Location>(content.value) ||
         std::holds_alternative<OutgoingMessageContent::LiveLocation>(content.value);
}

}  // namespace

XmppMessage build_local_outgoing_message(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view account) {
  // The clock is read once so that the displayed time and the unix time describe the same moment.
  const std::int64_t now = tessarin_core::time::now_unix();
  const OutgoingMessageContent& content = command.content;
  const LocalFileFields file = local_file_fields(content);

  XmppMessage row{
      .id = command.local_id.str(),
      .chat_id = command.chat_id,
      .temp_id = command.local_id.str(),
      .origin_id = command.local_id.str(),
      .msg_type = content_type(content),
      .kind = command.is_group ? "groupchat" : "chat",
      .timestamp = tessarin_core::format::local_hm(now),
      .timestamp_unix = now,
      .is_outgoing = true,
      .send_status = tessarin_core::enums::SendStatus::Queued,
      .duration = file.duration,
      .location = content.location(),
      .live_location = content.live_location(),
      .reply_to_id = command.reply.id,
      .reply_to_text = command.reply.text,
  };
  // An account that is empty or does not parse sets no sender id; the name below is filled from
  // the raw text all the same.
  if (!account.empty()) {
    if (auto sender = MessageSender::from_str(account)) row.sender_id = std::move(*sender);
  }
  // For "alice@x" the @ is at index 5 and the name is "alice". Without an @, find returns npos and
  // substr takes the whole account.
  row.sender_name = std::string(account.substr(0, account.find('@')));
  // A position's caption is its text as well; a shared contact's text is its fallback body.
  if (is_position(content)) {
    row.text = extra_caption(content);
  } else {
    row.text = std::string(content.text());
  }
  // The file's caption comes first; for a file without one, the fallback is empty too.
  row.caption = file.caption.empty() ? extra_caption(content) : file.caption;
  if (!file.file_path.empty()) {
    const std::string& path = file.file_path;
    row.media_path =
        path.starts_with(kLocalFileScheme) ? path : std::string(kLocalFileScheme) + path;
    // The name is what follows the last slash, "p.jpg" in the example above; a path without a
    // slash is the name itself.
    const std::size_t slash = path.rfind('/');
    row.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The mentions are worked out from the content's own text, not from row.text, which for a
  // position holds the caption.
  if (command.is_group) {
    auto [mentions, jids] =
        tessarin_proto::engine::outbound::local_echo_mentions(content.text(), command.mentions);
    row.explicit_mentions = std::move(mentions);
    row.reference_jids = std::move(jids);
  }
  return row;
}

void apply_muc_outgoing_sender_identity(XmppMessage& message, std::string_view nick,
                                        tessarin_core::enums::ChatEncryptionMode mode) {
  if (message.kind != "groupchat" || nick.empty()) return;
  if (mode == tessarin_core::enums::ChatEncryptionMode::Plaintext) {
    auto sender = MessageSender::from_str(nick);
    // A nickname that does not parse clears the sender instead of leaving the account there.
    message.sender_id = sender ? std::optional<MessageSender>(std::move(*sender)) : std::nullopt;
  }
  message.sender_name = std::string(nick);
}

}  // namespace tessarin_app::commands::helpers
