#pragma once

// Corrections and retractions of stored messages, with the author check, and the held ones
// whose target is not stored yet (`pending_corrections`, `pending_retractions`), applied once it
// is. Part of tessarin_data::db::message. No transactions: a held item applied but not yet
// deleted when an error ends an operation is applied again by the next resolve or flush.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::message {

using tessarin_core::models::XmppMessage;

// Who sent a correction, retraction or caption. A target row passes the author check when the
// author is the own account and the row is its own (outgoing, a "local-" origin id, or sent by
// the account's JID); or, in a room where both the author and the row carry an occupant id,
// when those are equal; or, when either lacks one, when the row's sender equals `sender`.
struct SupersessionAuthor {
  // In the text form of the `sender` column.
  std::string sender;
  bool is_self = false;
  // The author's occupant id in a room; empty when unknown.
  std::string occupant_id;
  bool operator==(const SupersessionAuthor&) const = default;
};

// The author of a message that supersedes or captions another.
SupersessionAuthor author_of(const XmppMessage& message);

// One held item that was applied; `message` is the target as loaded afterwards (none when it
// disappeared), `target_id` the id as named.
struct ResolvedSupersession {
  struct Retracted {
    std::optional<XmppMessage> message;
    std::string chat_id;
    std::string target_id;
    std::string retracted_by;
    std::string reason;
    bool operator==(const Retracted&) const = default;
  };
  struct Corrected {
    std::optional<XmppMessage> message;
    std::string chat_id;
    std::string target_id;
    std::string new_body;
    bool operator==(const Corrected&) const = default;
  };
  std::variant<Retracted, Corrected> value;
  bool operator==(const ResolvedSupersession&) const = default;
};

// Applies a live correction (id = target id, chat, text = new body, sender, occupant id and
// is_outgoing = author, link metadata or none) to the chat's unretracted target when the author
// check passes. Rows changed (0 or 1).
int update_message_edit(SQLite::Database& db, const std::string& account,
                        const XmppMessage& correction);
rt::Task<base::Result<int>> update_message_edit(Pool pool, std::string account,
                                                XmppMessage correction);

// Empties the chat's target. A retraction by its author (`retracted_by` empty) needs the author
// check; a moderation (`retracted_by` set) does not: the caller has decided the right. An own
// copy still Queued or Pending is failed so that it is not sent. Rows retracted (0 or 1).
int retract_message(SQLite::Database& db, const std::string& account, const std::string& chat_id,
                    const std::string& target_id, const std::string& retracted_by,
                    const std::string& reason, const SupersessionAuthor& author);
rt::Task<base::Result<int>> retract_message(Pool pool, std::string account, std::string chat_id,
                                            std::string target_id, std::string retracted_by,
                                            std::string reason, SupersessionAuthor author);

// Holds a retraction (a later one for the same target keeps non-empty earlier values of
// `retracted_by` and `reason`) or a correction (the later one wins); both restart the age.
void store_pending_retraction(SQLite::Database& db, const std::string& account,
                              const std::string& chat_id, const std::string& target_id,
                              const std::string& retracted_by, const std::string& reason,
                              const SupersessionAuthor& author, std::int64_t now);
void store_pending_correction(SQLite::Database& db, const std::string& account,
                              const std::string& chat_id, const std::string& target_id,
                              const std::string& new_body, const SupersessionAuthor& author,
                              std::int64_t now);
rt::Task<base::Result<void>> store_pending_retraction(Pool pool, std::string account,
                                                      std::string chat_id, std::string target_id,
                                                      std::string retracted_by, std::string reason,
                                                      SupersessionAuthor author);
rt::Task<base::Result<void>> store_pending_correction(Pool pool, std::string account,
                                                      std::string chat_id, std::string target_id,
                                                      std::string new_body,
                                                      SupersessionAuthor author);

// Applies the held retraction, then the held correction, of one target id; the applied ones are
// deleted and returned (Retracted first).
std::vector<ResolvedSupersession> resolve_pending_supersession_for_target(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::string& target_id);
// The same for every candidate id of a newly stored message.
std::vector<ResolvedSupersession> resolve_pending_supersessions_for_message(
    SQLite::Database& db, const std::string& account, const XmppMessage& message);
// Every held item of a chat (retractions, then corrections, each in the order held), or of
// every chat of the account.
std::vector<ResolvedSupersession> flush_pending_supersessions_for_chat(SQLite::Database& db,
                                                                       const std::string& account,
                                                                       const std::string& chat_id);
std::vector<ResolvedSupersession> flush_pending_supersessions_for_account(
    SQLite::Database& db, const std::string& account);
// Deletes held items stored more than `max_age` seconds before `now`; the number deleted.
int prune_pending_supersessions(SQLite::Database& db, const std::string& account,
                                std::int64_t max_age, std::int64_t now);

rt::Task<base::Result<std::vector<ResolvedSupersession>>> resolve_pending_supersession_for_target(
    Pool pool, std::string account, std::string chat_id, std::string target_id);
rt::Task<base::Result<std::vector<ResolvedSupersession>>> resolve_pending_supersessions_for_message(
    Pool pool, std::string account, XmppMessage message);
rt::Task<base::Result<std::vector<ResolvedSupersession>>> flush_pending_supersessions_for_chat(
    Pool pool, std::string account, std::string chat_id);
rt::Task<base::Result<std::vector<ResolvedSupersession>>> flush_pending_supersessions_for_account(
    Pool pool, std::string account);
rt::Task<base::Result<int>> prune_pending_supersessions(Pool pool, std::string account,
                                                        std::int64_t max_age);

namespace detail {
// The author check as an SQL condition on `messages`; ?A, ?S, ?O and the account are the
// parameters named by the arguments (for example "?4").
std::string author_check_sql(const char* account, const char* sender, const char* is_self,
                             const char* occupant_id);
}  // namespace detail

}  // namespace tessarin_data::db::message
