/*
 * Takes one send command from the user through to the session: the handler copies what it needs
 * from the command actor into SendCaptures and spawns a coroutine that does the rest. The
 * coroutine resolves the account and the chat's encryption mode, refuses an attachment that cannot
 * be uploaded, builds the local row, stores it and hands the command to the session. Nothing is
 * sent unless the row is in the database. Outcomes leave as events on the bus, and a failure event
 * carries text for the composer.
 */
#include "tessarin_app/commands/chat_send.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/conversation.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_app/commands/helpers/local_message.hpp"
#include "tessarin_app/media_download.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/chat.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/upload.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::models::XmppMessage;

constexpr std::string_view kNotSavedText = "The message could not be saved, so it was not sent";
constexpr std::string_view kNoSessionText = "XMPP actor unavailable";

// What the send needs of the command actor, copied when the command arrives.
struct SendCaptures {
  // Kept apart from the recipients, which can be empty on their own; this flag alone decides
  // between asking the session to send and reporting that there is none.
  bool session_known = false;
  XmppRecipient<session_messages::SendMessage> send_message;
  XmppRecipient<session_messages::DiscoverHttpUploadService> discover_upload_service;
  std::string active_account;
  rt::Addr<events::EventBus> bus;
};

void publish_send_event(const rt::Addr<events::EventBus>& bus, events::AppEvent event) {
  bus.do_send(events::PublishEvent::from(std::move(event)));
}

// `restore` is the text offered back to the user: the caption when an attachment is refused, the
// content's text when storing or sending fails.
void publish_send_failed(const rt::Addr<events::EventBus>& bus, const SendMessageCommand& command,
                         std::string text, std::string restore) {
  publish_send_event(bus, events::MessageSendFailed{.review_devices = false,
                                                    .chat_id = command.chat_id.str(),
                                                    .message = std::move(text),
                                                    .restore_text = std::move(restore)});
}

// The file and caption of an attachment kind; none for the other kinds.
struct AttachmentFile {
  std::string path;
  std::string caption;
};

std::optional<AttachmentFile> attachment_file(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& variant) -> std::optional<AttachmentFile> {
        using V = std::decay_t<decltype(variant)>;
        // Matched by base class, so a kind derived from CaptionedFile is picked up without being
        // named here. Audio and stickers have a file but yield an empty caption.
        if constexpr (std::is_base_of_v<OutgoingMessageContent::CaptionedFile, V>) {
          return AttachmentFile{variant.file_path, variant.caption};
        } else if constexpr (std::is_same_v<V, OutgoingMessageContent::Audio> ||
                             std::is_same_v<V, OutgoingMessageContent::Sticker>) {
          return AttachmentFile{variant.file_path, {}};
        } else {
          return std::nullopt;
        }
      },
      content.value);
}

// The caption of an attachment, a shared contact or a position: what the composer gets back
// when an attachment fails.
std::string content_caption(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& variant) -> std::string {
        if constexpr (requires { variant.caption; }) {
          return variant.caption;
        } else {
          return {};
        }
      },
      content.value);
}

// The file's size, read on the blocking pool.
rt::Task<base::Result<std::uint64_t>> attachment_size(std::string path) {
  auto reading = rt::spawn_blocking([path]() -> base::Result<std::uint64_t> {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return base::fail(error.message());
    return static_cast<std::uint64_t>(size);
  });
  // A std::exception coming out of the await is turned into a plain failure, so callers have one
  // error path to handle.
  try {
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return base::fail("background task failed");
  }
}

// Writes the vCard of a shared contact into the generated-contact directory, named after the
// local id; the file's path.
rt::Task<base::Result<std::string>> write_contact_file(std::string vcard, std::string local_id) {
  auto writing = rt::spawn_blocking(
      [vcard = std::move(vcard), local_id = std::move(local_id)]() -> base::Result<std::string> {
        const std::filesystem::path dir = tessarin_core::paths::generated_contact_cache_dir();
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        if (error) return base::fail(error.message());
        const std::filesystem::path file =
            dir / (tessarin_core::paths::sanitize_path_component(local_id) + ".vcf");
        // Binary mode keeps the vCard's CRLF line ends as they are, and truncation lets a repeated
        // send of the same local id overwrite its card.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return base::fail("create " + file.string());
        out << vcard;
        // Closed before the check because buffered bytes may reach the file only now; testing the
        // stream earlier could miss a failed write.
        out.close();
        if (!out) return base::fail("write " + file.string());
        return file.string();
      });
  try {
    co_return co_await std::move(writing);
  } catch (const std::exception&) {
    co_return base::fail("background task failed");
  }
}

// Tells whether a row with this uid exists for the account. An empty uid and a failed query both
// count as not stored, so doubt stops the send.
rt::Task<bool> row_is_stored(tessarin_data::db::Pool pool, std::string account, std::string uid) {
  if (uid.empty()) co_return false;
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return tessarin_data::db::sql::first(
               db, "SELECT 1 FROM messages WHERE account = ?1 AND uid = ?2 LIMIT 1",
               [](SQLite::Statement&) { return true; }, account, uid)
        .has_value();
  });
  auto stored = co_await std::move(reading);
  co_return stored&&* stored;
}

// The group nickname and own avatar of a group row.
rt::Task<void> apply_group_identity(tessarin_data::db::Pool pool, const std::string& account,
                                    ChatEncryptionMode mode, XmppMessage& row) {
  // Both lookups are best effort: when one fails or finds nothing, the row keeps what it was built
  // with and the send goes on.
  auto reading_nick = tessarin_data::db::chat::room_nick_for_chat(pool, account, row.chat_id.str());
  auto nick = co_await std::move(reading_nick);
  if (nick && *nick) helpers::apply_muc_outgoing_sender_identity(row, **nick, mode);
  auto reading_avatar = tessarin_data::db::avatar::avatar_file_url(pool, account, account);
  auto avatar = co_await std::move(reading_avatar);
  if (avatar && !avatar->empty()) row.sender_photo = std::move(*avatar);
}

// The transport of an attachment: true to go on with an HTTP upload, false when the send ended
// here (its failure published).
rt::Task<bool> attachment_may_upload(const SendCaptures& c, const messages::SendMessageRequested& m,
                                     const AttachmentFile& file, ChatEncryptionMode mode) {
  // Strips the prefix as often as it is repeated, so a path carrying it twice is measured like the
  // bare one. The command itself keeps the path it came with.
  std::string_view local = file.path;
  while (local.starts_with("file://")) local.remove_prefix(7);
  auto measuring = attachment_size(std::string(local));
  auto size = co_await std::move(measuring);
  if (!size) {
    publish_send_failed(c.bus, m.command, "Could not read attachment: " + size.error().to_string(),
                        file.caption);
    co_return false;
  }
  std::uint64_t upload_size = *size;
  if (mode == ChatEncryptionMode::OmemoLegacy) {
    // The legacy scheme appends its 16-byte tag to the uploaded file.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Clamped at the maximum, since a wrapped sum would look like a tiny file. A 100-byte file
    // counts as 116, which a limit of 115 refuses and one of 116 accepts.
    upload_size = upload_size > kMax - 16 ? kMax : upload_size + 16;
  }
  std::optional<tessarin_proto::ops::upload::UploadService> service;
  if (c.session_known) {
    auto asking =
        ask_session(c.discover_upload_service, session_messages::DiscoverHttpUploadService{});
    auto answer = co_await std::move(asking);
    if (answer && *answer) service = std::move(**answer);
  }
  // Peer-to-peer transfers have no coordinator here, so they are never available.
  auto transport = tessarin_proto::ops::upload::select_attachment_transport(
      service, upload_size, false, m.force_jingle, m.command.is_group, !file.caption.empty());
  if (!transport) {
    publish_send_failed(c.bus, m.command, transport.error().message(), file.caption);
    co_return false;
  }
  if (*transport == tessarin_proto::ops::upload::AttachmentTransport::Jingle) {
    publish_send_failed(c.bus, m.command,
                        "Peer-to-peer transfer unavailable: " + std::string(rt::kMailboxClosed),
                        file.caption);
    co_return false;
  }
  co_return true;
}

// Runs one send from start to end. Both parameters are held by value because the coroutine
// outlives the handler that spawned it, and `command` below refers into `m`, which therefore must
// not be moved from.
rt::Task<void> send_message_task(SendCaptures c, messages::SendMessageRequested m) {
  const SendMessageCommand& command = m.command;
  const std::string account = command.account.empty() ? c.active_account : command.account;

  // Left empty without an account or when the database cannot be opened. The mode then stays
  // plaintext and the send ends at the durability check, if an attachment has not ended it before.
  std::optional<tessarin_data::db::Pool> pool;
  if (!account.empty()) {
    auto opening = tessarin_data::db::open();
    auto opened = co_await std::move(opening);
    if (opened) pool = std::move(*opened);
  }
  ChatEncryptionMode mode = ChatEncryptionMode::Plaintext;
  if (pool) {
    auto reading = tessarin_proto::ops::encryption::chat_encryption_mode_or_plaintext(
        account, command.chat_id.str());
    mode = co_await std::move(reading);
  }

  OutgoingMessageContent content = command.content;
  const std::optional<AttachmentFile> file = attachment_file(content);
  const bool has_file = file && !file->path.empty();
  base::log::debug(kHandlersChatLogTarget,
                   "Jingle send eligibility: group={} has_file={} has_caption={} coordinator=false",
                   command.is_group, has_file, !content_caption(content).empty());

  // Checked before a row is built, so a refused attachment leaves neither a stored row nor an
  // echo. An empty path skips the check.
  if (has_file) {
    auto checking = attachment_may_upload(c, m, *file, mode);
    if (!co_await std::move(checking)) co_return;
  }

  if (mode == ChatEncryptionMode::OmemoLegacy) {
    if (const auto* share = std::get_if<OutgoingMessageContent::RosterShare>(&content.value)) {
      // `path` first holds the vCard text and, after the write, the file's path. A failure of
      // either step reaches the same check below.
      base::Result<std::string> path = handlers_chat::roster_vcard(share->jid.str(), share->name);
      if (path) {
        auto writing = write_contact_file(std::move(*path), command.local_id.str());
        path = co_await std::move(writing);
      }
      if (!path) {
        publish_send_failed(c.bus, command,
                            "Could not create contact file: " + path.error().to_string(),
                            share->caption);
        co_return;
      }
      OutgoingMessageContent::Contact contact;
      contact.msg_type = tessarin_core::enums::MessageType::Contact;
      contact.file_path = std::move(*path);
      contact.caption = share->caption;
      // `share` points into the value replaced here and is invalid afterwards, so its caption had
      // to be copied before.
      content.value = std::move(contact);
    }
  }

  const std::optional<AttachmentFile> sent_file = attachment_file(content);
  const bool captioned_kind =
      std::holds_alternative<OutgoingMessageContent::Image>(content.value) ||
      std::holds_alternative<OutgoingMessageContent::Video>(content.value) ||
      std::holds_alternative<OutgoingMessageContent::Document>(content.value) ||
      std::holds_alternative<OutgoingMessageContent::Contact>(content.value);
  // Outside OMEMO 2 the caption travels as a message of its own, not on the file's row.
  const bool caption_apart = captioned_kind && !sent_file->caption.empty() &&
                             !sent_file->path.empty() && mode != ChatEncryptionMode::Omemo2;

  SendMessageCommand outgoing = command;
  outgoing.account = account;
  outgoing.content = std::move(content);
  // A copy of its own, because `outgoing` is moved into the session message before the last
  // failures need this text.
  const std::string content_text(outgoing.content.text());

  XmppMessage row = helpers::build_local_outgoing_message(outgoing, account);
  // Clears the local row alone; `outgoing` keeps its content unchanged for the session.
  if (row.msg_type == tessarin_core::enums::MessageType::Location || caption_apart) {
    row.text.clear();
    row.caption.clear();
  }
  if (mode != ChatEncryptionMode::OmemoLegacy) row.link_metadata = command.link_metadata;
  if (row.msg_type == tessarin_core::enums::MessageType::Contact) {
    auto reading = tessarin_app::media_download::contact_card_name(row.media_path);
    if (auto name = co_await std::move(reading)) row.file_name = std::move(*name);
  }
  const bool group_row = row.kind == "groupchat";
  if (pool) {
    row.encryption_mode = mode;
    row.encryption_state = mode == ChatEncryptionMode::Plaintext
                               ? tessarin_core::enums::MessageEncryptionState::Plaintext
                               : tessarin_core::enums::MessageEncryptionState::Encrypted;
    if (group_row) {
      auto applying = apply_group_identity(*pool, account, mode, row);
      co_await std::move(applying);
    }
  }

  // A group echo goes out before the insert, so its nickname, avatar and encryption fields had to
  // be set above.
  if (group_row) publish_send_event(c.bus, events::LocalMessageQueued{row});

  bool durable = false;
  if (pool) {
    auto inserting = tessarin_data::db::message::insert_message(*pool, account, row);
    auto inserted = co_await std::move(inserting);
    if (!inserted) {
      base::log::warn(kHandlersChatLogTarget, "local outgoing insert failed: {}",
                      inserted.error().to_string());
    }
    // The chat is recorded just when the insert reports a new row. Otherwise the row may exist
    // already, as when a local id is sent twice; the lookup then lets the send go on without
    // recording the chat again.
    if (inserted && *inserted) {
      const tessarin_proto::ops::chat::AccountCtx chats{*pool, c.bus, account};
      // The result is dropped: a chat that could not be recorded does not stop the message, whose
      // row is already stored.
      auto recording = chats.record_chat(row, group_row, false);
      (void)co_await std::move(recording);
      durable = true;
    } else {
      auto checking = row_is_stored(*pool, account, row.id);
      durable = co_await std::move(checking);
    }
  }
  if (!durable) {
    base::log::warn(kHandlersChatLogTarget, "no durable row for {} in {}; not sending", row.id,
                    command.chat_id.str());
    publish_send_failed(c.bus, command, std::string(kNotSavedText), content_text);
    // A group echo has already been published by now and has to be turned to failed; a one-to-one
    // row was not echoed, so the failure event is enough.
    if (group_row) {
      publish_send_event(c.bus, events::MessageSendStatusUpdated{
                                    .chat_id = row.chat_id.str(),
                                    .message_id = row.id,
                                    .status = tessarin_core::enums::SendStatus::Failed});
    }
    co_return;
  }
  if (!group_row) publish_send_event(c.bus, events::LocalMessageQueued{row});

  // Tested after storing, so without a session the row stays behind and the user still gets the
  // text back.
  if (!c.session_known) {
    publish_send_failed(c.bus, command, std::string(kNoSessionText), content_text);
    co_return;
  }
  auto sending = ask_session(c.send_message, session_messages::SendMessage{std::move(outgoing)});
  auto reply = co_await std::move(sending);
  // No reply at all leaves the failure's message empty; a refusal passes on the session's own
  // wording. This task changes the stored row in neither case.
  if (!reply) {
    publish_send_failed(c.bus, command, "", content_text);
  } else if (!reply->success) {
    publish_send_failed(c.bus, command, reply->message, content_text);
  }
}

}  // namespace

CommandActor& ChatSend::self() {
  return static_cast<CommandActor&>(*this);
}

// Copies what is needed out of the actor and returns without waiting for the send, so the
// coroutine does not depend on actor state that may change meanwhile.
void ChatSend::handle(messages::SendMessageRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  SendCaptures captures{
      .session_known = a.xmpp.has_value(),
      .send_message = a.xmpp ? a.xmpp->send_message : std::nullopt,
      .discover_upload_service = a.xmpp ? a.xmpp->discover_upload_service : std::nullopt,
      .active_account = a.account,
      .bus = a.event_bus,
  };
  ctx.spawn(send_message_task(std::move(captures), std::move(m)));
}

}  // namespace tessarin_app::commands
