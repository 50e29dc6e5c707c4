// The checks before a message goes out: the ordering guard behind older unsent messages of
// the chat, taken with the claim of the row, and the mentions of a group message resolved
// against the room's stored occupants. Part of tessarin_proto::ops::send.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/json_texts.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/ops/send.hpp"

namespace tessarin_proto::ops::send {

namespace {

namespace sql = tessarin_data::db::sql;
namespace db_message = tessarin_data::db::message;
using engine::outbound::ResolvedMention;

struct StoredOccupant {
  std::string nick;
  std::optional<std::string> real_jid;
};

// The nicks stay as JSON text here and are decoded only while a nick is being looked up, so
// members that take part in no lookup cost no decoding.
struct StoredOccupantIdentifier {
  std::string occupant_id;
  std::string nicks_json;
  std::optional<std::string> real_jid;
};

struct RoomMentionTables {
  std::vector<StoredOccupant> occupants;
  std::vector<StoredOccupantIdentifier> identifiers;
};

// The order of the identifiers matters: most recently seen first, because resolve_nick_mention
// stops at the first one that lists the nick. Changing the sort changes which person a mention
// points to.
RoomMentionTables load_room_mention_tables(SQLite::Database& db, const std::string& account,
                                           const std::string& room) {
  RoomMentionTables tables;
  tables.occupants = sql::collect(
      db,
      "SELECT nick, real_jid FROM muc_occupants WHERE account = ?1 AND room_jid = ?2"
      " ORDER BY nick",
      [](SQLite::Statement& row) {
        return StoredOccupant{sql::text(row, 0), sql::optional_text(row, 1)};
      },
      account, room);
  tables.identifiers = sql::collect(
      db,
      "SELECT occupant_id, nicks_json, real_jid FROM muc_occupant_identifiers"
      " WHERE account = ?1 AND room_jid = ?2 ORDER BY last_seen_at DESC",
      [](SQLite::Statement& row) {
        return StoredOccupantIdentifier{sql::text(row, 0), sql::text(row, 1),
                                        sql::optional_text(row, 2)};
      },
      account, room);
  return tables;
}

// Absent, empty and unparsable text all give no address, so a bad stored value costs a mention its
// JID but does not fail the send.
std::optional<xmpp::BareJid> stored_bare_jid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto jid = xmpp::BareJid::parse(*text);
  if (!jid) return std::nullopt;
  return std::move(*jid);
}

// The occupant row gives the JID and the identifier rows give the occupant id. Say "Ann" has an
// occupant row without a real JID, and two identifiers list her nick, last seen at 200 and at 100.
// The one seen at 200 supplies the occupant id and also the JID, if it has one. With no match at
// all, only the text is set.
ResolvedMention::Individual resolve_nick_mention(const std::string& nick,
                                                 const RoomMentionTables& tables) {
  ResolvedMention::Individual out{.text = nick};
  auto occupant = std::ranges::find(tables.occupants, nick, &StoredOccupant::nick);
  if (occupant != tables.occupants.end()) out.jid = stored_bare_jid(occupant->real_jid);
  // An empty nick must not be looked up among the identifiers, where an empty entry in a nick list
  // would match it.
  if (nick.empty()) return out;
  for (const auto& identifier : tables.identifiers) {
    const auto nicks = tessarin_data::db::json_texts::decode(identifier.nicks_json);
    if (std::ranges::find(nicks, nick) == nicks.end()) continue;
    out.occupant_id = identifier.occupant_id;
    // The JID from the occupant row wins; the identifier only fills a gap.
    if (!out.jid) out.jid = stored_bare_jid(identifier.real_jid);
    break;
  }
  return out;
}

}  // namespace

// Looks for an older unsent row and claims this one in a single database job. A held message is
// not claimed, so its row stays free for a later attempt. With guard false the claim is tried
// without looking, and with claim false only the guard is evaluated.
rt::Task<GuardedClaim> guard_and_claim(tessarin_data::db::Pool pool, const SendContext& ctx,
                                       const SendMessageCommand& command, bool guard, bool claim) {
  const std::string chat = command.chat_id.str();
  const std::string& uid = command.local_id.str();
  // The references captured here stay valid because the job is awaited before this function
  // returns.
  auto deciding = pool.run([&](SQLite::Database& db) -> base::Result<GuardedClaim> {
    GuardedClaim out;
    if (guard) out.held_by = db_message::older_unsent_row(db, ctx.account, chat, uid);
    if (claim && !out.held_by) out.claim = db_message::try_claim_for_send(db, ctx.account, uid);
    return out;
  });
  auto decided = co_await std::move(deciding);
  if (!decided) {
    GuardedClaim failed;
    // A database failure is handed over as the claim's error, and only when a claim was asked for;
    // otherwise the caller gets a default result with no holder.
    if (claim) failed.claim = std::move(decided.error());
    co_return failed;
  }
  if (decided->held_by) {
    base::log::debug(kSendLogTarget, "send {} held behind earlier queued message {}", uid,
                     *decided->held_by);
  }
  co_return std::move(*decided);
}

// Gives one entry per mention, in the command's order. Outside a group, without mentions, or when
// the database cannot be opened, the list is empty.
rt::Task<std::vector<ResolvedMention>> resolve_mentions(const SendContext& ctx,
                                                        const SendMessageCommand& command) {
  std::vector<ResolvedMention> out;
  if (!command.is_group || command.mentions.empty()) co_return out;
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return out;
  const std::string room = command.chat_id.str();
  auto loaded = co_await pool->run([&](SQLite::Database& db) -> base::Result<RoomMentionTables> {
    return load_room_mention_tables(db, ctx.account, room);
  });
  // A failed read continues with empty tables: mentions of a known person or a group need no
  // table, and a nick mention keeps its text without JID or occupant id.
  const RoomMentionTables tables = loaded ? std::move(*loaded) : RoomMentionTables{};
  for (const auto& spec : command.mentions) {
    using tessarin_core::controller::MentionSpec;
    if (const auto* person = std::get_if<MentionSpec::Individual>(&spec.value)) {
      out.push_back({ResolvedMention::Individual{.text = person->display, .jid = person->jid}});
    } else if (const auto* group = std::get_if<tessarin_core::models::MentionGroup>(&spec.value)) {
      out.push_back({*group});
    } else {
      // std::get throws on any other alternative, so a new kind of mention needs its own branch
      // before this one.
      out.push_back({resolve_nick_mention(std::get<MentionSpec::Text>(spec.value).text, tables)});
    }
  }
  co_return out;
}

}  // namespace tessarin_proto::ops::send
