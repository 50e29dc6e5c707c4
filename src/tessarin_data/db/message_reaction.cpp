/*
 * Keeps each sender's emoji set for a message as one row holding a JSON array, and turns those
 * rows into the text, details and own reaction that a chat shows. Storing replaces or deletes the
 * sender's row; reading fetches the rows of many targets with one query, groups them by target and
 * folds each group with aggregate_rows. The overloads taking a database do the work on the
 * caller's connection, and the Task overloads run the same functions through the pool.
 */
#include "tessarin_data/db/message_reaction.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::reaction {

namespace {

using Json = nlohmann::ordered_json;

// All or nothing: text that is no JSON, no array or an array with a non-string element such as
// ["a", 1] gives an empty list. Parsing is told not to throw and returns a discarded value on bad
// input, which the array check also rejects.
std::vector<std::string> decode_emojis(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<std::string> emojis;
  for (const auto& emoji : value) {
    if (!emoji.is_string()) return {};
    emojis.push_back(emoji.get<std::string>());
  }
  return emojis;
}

std::string display_name(const StoredReaction& row) {
  if (row.is_outgoing) return "You";
  auto name = base::trim_white_space(row.sender_name);
  if (!name.empty()) return std::string(name);
  const auto slash = row.sender.rfind('/');
  return slash == std::string::npos ? row.sender : row.sender.substr(slash + 1);
}

}  // namespace

// The key is built from the target_id argument; reaction.target_id is not read. Incomplete keys
// return success, so a caller cannot tell them from a stored reaction.
base::Result<void> store_reaction(SQLite::Database& db, const std::string& account,
                                  const std::string& chat_id, const std::string& target_id,
                                  const StoredReaction& reaction) {
  if (account.empty() || chat_id.empty() || target_id.empty() || reaction.sender.empty()) {
    return base::ok();
  }
  if (reaction.emojis.empty()) {
    sql::execute(db,
                 "DELETE FROM message_reactions WHERE account = ?1 AND chat_id = ?2"
                 " AND target_id = ?3 AND sender = ?4",
                 account, chat_id, target_id, reaction.sender);
    return base::ok();
  }
  std::string emojis;
  try {
    // dump() throws on invalid UTF-8. Encoding before the INSERT means the sender's earlier row is
    // untouched when that happens.
    emojis = Json(reaction.emojis).dump();
  } catch (const Json::exception& e) {
    return base::Error(e.what());
  }
  // The conflict clause needs a unique index over these four columns. It keeps one row per sender
  // and target, so a changed reaction is not added on top of the old one.
  sql::execute(db,
               "INSERT INTO message_reactions (account, chat_id, target_id, sender, sender_name,"
               " is_outgoing, emojis_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
               " ON CONFLICT (account, chat_id, target_id, sender) DO UPDATE SET"
               " sender_name = excluded.sender_name, is_outgoing = excluded.is_outgoing,"
               " emojis_json = excluded.emojis_json",
               account, chat_id, target_id, reaction.sender, reaction.sender_name,
               reaction.is_outgoing, emojis);
  return base::ok();
}

std::map<std::string, ReactionAggregate> aggregates_for_targets(
    SQLite::Database& db, const std::string& account, const std::string& chat_id,
    const std::vector<std::string>& targets) {
  std::vector<std::string> ids;
  for (const auto& id : targets) {
    if (!id.empty() && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  std::map<std::string, ReactionAggregate> out;
  // Every requested id gets an entry up front, so a target without rows still appears in the
  // result, with the default "[]" details.
  for (const auto& id : ids) out.emplace(id, ReactionAggregate{});
  if (ids.empty()) return out;

  // One placeholder per id; the values are bound.
  std::string text =
      "SELECT target_id, sender, sender_name, is_outgoing, emojis_json FROM message_reactions"
      " WHERE account = ?1 AND chat_id = ?2 AND target_id IN (";
  // Numbering starts at 3 because ?1 and ?2 are the account and chat; two ids give "?3, ?4". The
  // bind loop below must use the same offset.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += (i == 0 ? "?" : ", ?") + std::to_string(i + 3);
  }
  // Sorting by sender fixes the order of rows within a target, and with it the order in which
  // emojis first appear in the aggregate.
  text += ") ORDER BY target_id ASC, sender ASC";
  SQLite::Statement query(db, text);
  sql::bind(query, account, chat_id);
  for (std::size_t i = 0; i < ids.size(); ++i) query.bind(static_cast<int>(i + 3), ids[i]);

  std::map<std::string, std::vector<StoredReaction>> groups;
  while (query.executeStep()) {
    std::string target = sql::text(query, 0);
    groups[target].push_back({{},
                              sql::text(query, 1),
                              sql::text(query, 2),
                              sql::integer(query, 3) != 0,
                              decode_emojis(sql::text(query, 4))});
  }
  for (const auto& [target, rows] : groups) out[target] = aggregate_rows(rows);
  return out;
}

ReactionAggregate aggregate_rows(const std::vector<StoredReaction>& rows) {
  // counts and details grow together, so an emoji has the same index in both. A vector keeps
  // first-appearance order, which a map would lose. Rows with {a, b} and {a} give "a 2 b 1". An
  // emoji repeated within one row is counted twice and lists the name twice.
  std::vector<std::pair<std::string, int>> counts;
  Json details = Json::array();
  ReactionAggregate out;
  for (const auto& row : rows) {
    const std::string name = display_name(row);
    // Takes the first emoji of the first own row that has any; later own rows do not replace it.
    if (row.is_outgoing && out.our_reaction.empty() && !row.emojis.empty()) {
      out.our_reaction = row.emojis.front();
    }
    for (const auto& emoji : row.emojis) {
      auto it = std::ranges::find(counts, emoji, &std::pair<std::string, int>::first);
      if (it != counts.end()) {
        ++it->second;
        details[static_cast<std::size_t>(it - counts.begin())]["users"].push_back(name);
      } else {
        counts.emplace_back(emoji, 1);
        details.push_back(Json{{"emoji", emoji}, {"users", Json::array({name})}});
      }
    }
  }
  for (const auto& [emoji, count] : counts) {
    if (!out.reactions.empty()) out.reactions += ' ';
    out.reactions += emoji + " " + std::to_string(count);
  }
  try {
    // Sender names go into the details as stored, so a name that is not valid UTF-8 makes dump()
    // throw. Just the details fall back to "[]"; the counts and has_reactions keep their values.
    out.reaction_details = details.dump();
  } catch (const Json::exception&) {
    out.reaction_details = "[]";
  }
  out.has_reactions = !counts.empty();
  return out;
}

tessarin_core::models::MessageReactionUpdate update_payload(tessarin_core::models::ChatId chat,
                                                            const std::string& target_id,
                                                            ReactionAggregate aggregate) {
  // Filled by position, so the order must match the members of MessageReactionUpdate; swapping two
  // of the strings would still compile.
  return {std::move(chat),
          target_id,
          std::move(aggregate.reactions),
          std::move(aggregate.reaction_details),
          std::move(aggregate.our_reaction),
          aggregate.has_reactions};
}

rt::Task<base::Result<void>> store_reaction(Pool pool, std::string account, std::string chat_id,
                                            std::string target_id, StoredReaction reaction) {
  // Captures by value because this function returns the task right away and its parameters end
  // with it. The database argument selects the overload that does the work.
  return message::detail::on_pool(pool, [=](SQLite::Database& db) {
    return store_reaction(db, account, chat_id, target_id, reaction);
  });
}

rt::Task<base::Result<std::map<std::string, ReactionAggregate>>> aggregates_for_targets(
    Pool pool, std::string account, std::string chat_id, std::vector<std::string> targets) {
  return message::detail::on_pool(pool, [=](SQLite::Database& db) {
    return aggregates_for_targets(db, account, chat_id, targets);
  });
}

}  // namespace tessarin_data::db::reaction
