// The send of one media message after its claim: upload, build, encrypt, promote, queue.

#include <SQLiteCpp/Database.h>

#include <utility>
#include <variant>

#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/upload_send.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/xep/0184_message_delivery_receipts.hpp"
#include "xmpp/xep/0447_stateless_file_sharing.hpp"

namespace tessarin_proto::ops::upload {
namespace {

using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::enums::ChatEncryptionMode;

constexpr std::string_view kNotConnectedCannotEncrypt = "not connected; cannot encrypt";

// The file and caption of the six file-carrying kinds; an empty path for the others.
struct MediaFile {
  std::string path;
  std::string caption;
};

MediaFile media_file_of(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& v) -> MediaFile {
        MediaFile file;
        if constexpr (requires { v.file_path; }) file.path = v.file_path;
        if constexpr (requires {
                        v.file_path;
                        v.caption;
                      })
          file.caption = v.caption;
        return file;
      },
      content.value);
}

UploadEncryption upload_encryption_for(ChatEncryptionMode mode) {
  switch (mode) {
    case ChatEncryptionMode::OmemoLegacy:
      return UploadEncryption::Tagged;
    case ChatEncryptionMode::Omemo2:
      return UploadEncryption::Untagged;
    default:
      return UploadEncryption::Plain;
  }
}

void append_plain_body(xmpp::Element& message, std::string text) {
  message.append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(text));
}

// Whether a sealed media message still shows its file's key: a body holding the aesgcm URL or a
// file-sharing element outside the encryption. The sealing belongs to the OMEMO side; this
// keeps a sealing that missed the key from sending it.
bool shows_file_key(const xmpp::Element& stanza, const UploadedShare& share) {
  for (const auto& child : stanza.children()) {
    if (child.is("file-sharing", xmpp::xep::sfs::kNs)) return true;
    if (child.is("body", xmpp::ns::kClient) && child.text().find(share.url) != std::string::npos) {
      return true;
    }
  }
  return false;
}

enum class MediaPromotion { Promoted, Requeued };

// 'Processing' to 'Pending' with the stream id. Only a row that exists and was moved away from
// 'Processing' stops the send; no database, no row or a failed query let it go on.
rt::Task<MediaPromotion> promote_media_row(const send::SendContext& ctx, const std::string& uid) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return MediaPromotion::Promoted;
  auto promoted = co_await pool->run([&](SQLite::Database& db) -> base::Result<MediaPromotion> {
    if (tessarin_data::db::message::mark_sending(db, ctx.account, uid, ctx.sm_stream_id)) {
      return MediaPromotion::Promoted;
    }
    return tessarin_data::db::message::message_exists(db, ctx.account, uid)
               ? MediaPromotion::Requeued
               : MediaPromotion::Promoted;
  });
  co_return promoted.value_or(MediaPromotion::Promoted);
}

}  // namespace

rt::Task<base::Result<UploadedShare>> send_media_message(const send::SendContext& ctx,
                                                         transport::IqRequester& requester,
                                                         send::SendMessageCommand command) {
  const std::string chat = command.chat_id.str();
  auto mode = co_await encryption::chat_encryption_mode(ctx.account, chat);
  if (!mode) co_return std::move(mode.error());

  MediaFile file = media_file_of(command.content);
  auto share = co_await upload_attachment_flow(requester, ctx.account, file.path,
                                               upload_encryption_for(*mode));
  if (!share) co_return std::move(share.error());

  auto skeleton =
      engine::upload::build_media_message_skeleton(chat, command.is_group, command.local_id);
  if (!skeleton) co_return base::fail("invalid chat jid '" + chat + "'");
  xmpp::Element stanza = std::move(*skeleton);

  if (*mode == ChatEncryptionMode::Plaintext) {
    engine::upload::attach_media_payloads(stanza, share->url, share->file_name, share->content_type,
                                          share->size, share->metadata, file.caption);
  } else {
    if (*mode == ChatEncryptionMode::Omemo2) {
      if (!share->key || !share->iv || !share->get_url) {
        co_return base::fail("omemo2 media send missing encryption material");
      }
      // The caption is the only body; the file-sharing element is a payload the sealing
      // protects.
      if (!file.caption.empty()) append_plain_body(stanza, file.caption);
      stanza.append(engine::upload::build_encrypted_sfs_element(
          *share->get_url, share->file_name, share->content_type, share->size, share->metadata,
          *share->key, *share->iv));
    } else {
      append_plain_body(stanza, media_body(file.caption, share->url));
    }
    if (ctx.omemo == nullptr) co_return base::fail(std::string(kNotConnectedCannotEncrypt));
    auto sealed = co_await ctx.omemo->maybe_encrypt_stanza(std::move(stanza), command);
    if (!sealed) co_return std::move(sealed.error());
    stanza = std::move(sealed->stanza);
    if (shows_file_key(stanza, *share)) {
      co_return base::fail("media message would carry its file key in the clear");
    }
  }

  if (!command.is_group) {
    stanza.append(xmpp::Element("request", std::string(xmpp::xep::receipts::kNs)));
  }

  const std::string uid = command.local_id.str();
  if (co_await promote_media_row(ctx, uid) == MediaPromotion::Requeued) {
    co_return base::fail(std::string(kMediaSendRequeued));
  }

  const bool has_body = stanza.has_child("body", xmpp::ns::kClient);
  const bool is_group = command.is_group;
  auto queued = ctx.sender.send_tracked_stanza(
      std::move(stanza), transport::TrackedSend{std::move(command), ctx.account});
  if (!queued) co_return std::move(queued.error());

  if (is_group && has_body) {
    ctx.events.do_send(events::PublishEvent::from(
        events::MucBodySent{.room_jid = chat, .sent_at = tessarin_core::time::now_unix()}));
  }
  co_return std::move(*share);
}

send::SendOutcome media_send_outcome(const base::Result<UploadedShare>& sent) {
  if (sent) return send::SendOutcome::Sent;
  const std::string& why = sent.error().message();
  if (why == kMediaSendRequeued || why == transport::kOwnerTaskGone) {
    return send::SendOutcome::Deferred;
  }
  return send::SendOutcome::Failed;
}

}  // namespace tessarin_proto::ops::upload
