#pragma once

// Attachments (attach-to): a message that captions another one. Merging writes the caption
// into the target's `media_meta` and marks the attachment's row `attached_to` the target, so it
// is no longer shown on its own. An attachment whose target is not stored yet is held in
// `pending_message_attachments` and merged later, or released as a message of its own after
// seven days. Part of tessarin_data::db::message. No transactions (see message_correction.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/message_correction.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

// One merged attachment; `message` is the target as loaded afterwards.
struct ResolvedAttachment {
  std::optional<XmppMessage> message;
  std::string chat_id;
  std::string target_id;
  std::string message_id;
  std::string caption;
  bool operator==(const ResolvedAttachment&) const = default;
};

struct AppliedMessageAttachment {
  std::vector<ResolvedAttachment> resolved;
  // Merged now: the caller shows no message of its own for it.
  bool consumed = false;
};

// Location, Image, Video, Document and Contact messages take captions.
bool is_captionable(tessarin_core::enums::MessageType type);

// Writes the caption into the chat's captionable target when `author` passes the same author
// check as corrections and retractions; the target's uid, or none.
std::optional<std::string> set_message_caption(SQLite::Database& db, const std::string& account,
                                               const std::string& chat_id,
                                               const std::string& target_id,
                                               const std::string& caption,
                                               const SupersessionAuthor& author);
void mark_message_attached(SQLite::Database& db, const std::string& account, const std::string& uid,
                           const std::string& target_uid);
void store_pending_message_attachment(SQLite::Database& db, const std::string& account,
                                      const std::string& chat_id, const std::string& target_id,
                                      const XmppMessage& attachment, std::int64_t now);

// Stores the attachment as a message and merges it into its target, or holds it when the
// target is not stored; a target that exists but takes no caption leaves it a message of its
// own. An empty target id does nothing.
AppliedMessageAttachment store_or_apply_message_attachment(SQLite::Database& db,
                                                           const std::string& account,
                                                           const XmppMessage& attachment,
                                                           const std::string& target_id);
rt::Task<base::Result<AppliedMessageAttachment>> store_or_apply_message_attachment(
    Pool pool, std::string account, XmppMessage attachment, std::string target_id);

// Merges the held attachments of one target in the order held, stopping at the first one that
// cannot be merged.
std::vector<ResolvedAttachment> resolve_pending_message_attachment_for_target(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id);
// For a newly stored Location message, every candidate id; other types merge nothing here.
std::vector<ResolvedAttachment> resolve_pending_message_attachments_for_message(
    SQLite::Database& db, const std::string& account, const XmppMessage& message);
std::vector<ResolvedAttachment> flush_pending_message_attachments_for_chat(
    SQLite::Database& db, const std::string& account, const std::string& chat_id);
std::vector<ResolvedAttachment> flush_pending_message_attachments_for_account(
    SQLite::Database& db, const std::string& account);
// Deletes held attachments stored more than `max_age` seconds before `now`, storing each as a
// message of its own; the messages newly stored that way.
std::vector<XmppMessage> prune_pending_message_attachments(SQLite::Database& db,
                                                           const std::string& account,
                                                           std::int64_t max_age, std::int64_t now);

rt::Task<base::Result<std::vector<ResolvedAttachment>>>
resolve_pending_message_attachments_for_message(Pool pool, std::string account,
                                                XmppMessage message);
rt::Task<base::Result<std::vector<ResolvedAttachment>>> flush_pending_message_attachments_for_chat(
    Pool pool, std::string account, std::string chat_id);
rt::Task<base::Result<std::vector<ResolvedAttachment>>>
flush_pending_message_attachments_for_account(Pool pool, std::string account);
rt::Task<base::Result<std::vector<XmppMessage>>> prune_pending_message_attachments(
    Pool pool, std::string account, std::int64_t max_age);

}  // namespace tessarin_data::db::message
