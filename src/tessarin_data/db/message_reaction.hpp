#pragma once

// Emoji reactions (`message_reactions`): each user has one current set of emojis per message,
// replaced whole by that user's next reaction, and the aggregate the chat view shows for a
// message. Part of tessarin_data::db::reaction.

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/message_updates.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::reaction {

// One user's reaction to one message.
struct StoredReaction {
  std::string target_id;
  // A bare JID, or a room occupant's full address.
  std::string sender;
  std::string sender_name;
  bool is_outgoing = false;
  // In the order received; duplicates kept.
  std::vector<std::string> emojis;
  bool operator==(const StoredReaction&) const = default;
};

// What the chat view shows of a message's reactions.
struct ReactionAggregate {
  // "👍 2 ❤ 1": each distinct emoji with its count, in order of first appearance.
  std::string reactions;
  // JSON array of {"emoji", "users"} objects; "[]" when there are none.
  std::string reaction_details = "[]";
  std::string our_reaction;
  bool has_reactions = false;
  bool operator==(const ReactionAggregate&) const = default;
};

// Replaces the user's set for the target (an empty set deletes it). Empty account, chat,
// target or sender store nothing. Fails, writing nothing, when the emojis are no valid UTF-8.
base::Result<void> store_reaction(SQLite::Database& db, const std::string& account,
                                  const std::string& chat_id, const std::string& target_id,
                                  const StoredReaction& reaction);
rt::Task<base::Result<void>> store_reaction(Pool pool, std::string account, std::string chat_id,
                                            std::string target_id, StoredReaction reaction);

// The aggregate of every distinct non-empty target, the empty one for targets without
// reactions; one query for all.
std::map<std::string, ReactionAggregate> aggregates_for_targets(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::vector<std::string>& targets);
rt::Task<base::Result<std::map<std::string, ReactionAggregate>>> aggregates_for_targets(
    Pool pool, std::string account, std::string chat_id, std::vector<std::string> targets);

// The rows of one target, in stored order; the own one shows as "You", an occupant without a
// name by its nick.
ReactionAggregate aggregate_rows(const std::vector<StoredReaction>& rows);

tessarin_core::models::MessageReactionUpdate update_payload(tessarin_core::models::ChatId chat,
                                                            const std::string& target_id,
                                                            ReactionAggregate aggregate);

}  // namespace tessarin_data::db::reaction
