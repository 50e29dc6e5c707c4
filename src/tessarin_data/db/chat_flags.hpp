#pragma once

// The group-chat session flags of a chat row (`muc_connected`, `room_join_pending`,
// `muc_syncing`, `archive_syncing`): they describe the live session, not the conversation, and
// are kept so that the chat list shows them before the session is back. Every write that
// reports a change skips a row already holding the new values, so writing the same state twice
// reports no change and callers publish nothing. Part of tessarin_data::db::chat.

#include <optional>
#include <string>
#include <unordered_set>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::chat {

// Each returns whether a row changed.
rt::Task<base::Result<bool>> set_muc_connection_state(Pool pool, std::string account,
                                                      std::string room, bool connected,
                                                      bool join_pending);
rt::Task<base::Result<bool>> set_muc_connected(Pool pool, std::string account, std::string room,
                                               bool connected);
rt::Task<base::Result<bool>> set_room_join_pending(Pool pool, std::string account, std::string room,
                                                   bool pending);
rt::Task<base::Result<bool>> set_muc_syncing(Pool pool, std::string account, std::string room,
                                             bool syncing);
// A join that ended, or a joined room found lost: the join is no longer pending.
rt::Task<base::Result<bool>> set_muc_terminal_state(Pool pool, std::string account,
                                                    std::string room, bool connected, bool syncing);
rt::Task<base::Result<bool>> set_archive_syncing(Pool pool, std::string account,
                                                 std::string chat_id, bool syncing);
// Every one-to-one chat of the account; whether any row changed.
rt::Task<base::Result<bool>> set_archive_syncing_all_direct(Pool pool, std::string account,
                                                            bool syncing);
// Clears all four flags of every chat of the account (the session ended).
rt::Task<base::Result<void>> reset_session_flags(Pool pool, std::string account);

struct MucConnectionState {
  bool connected = false;
  bool join_pending = false;
  bool operator==(const MucConnectionState&) const = default;
};
// None when the chat has no row or is no group chat.
rt::Task<base::Result<std::optional<MucConnectionState>>> muc_connection_state(Pool pool,
                                                                               std::string account,
                                                                               std::string room);
rt::Task<base::Result<std::unordered_set<std::string>>> load_connected_muc_ids(Pool pool,
                                                                               std::string account);
rt::Task<base::Result<std::unordered_set<std::string>>> load_join_pending_muc_ids(
    Pool pool, std::string account);

// Makes sure a group row exists for the room before flags are written to it; an existing row
// only becomes a group chat and keeps everything else.
rt::Task<base::Result<void>> create_room_chat(Pool pool, std::string account, std::string room);

// On the caller's connection (throw SQLite::Exception), for reads that go with other ones.
std::optional<MucConnectionState> muc_connection_state(SQLite::Database& db,
                                                       const std::string& account,
                                                       const std::string& room);
std::unordered_set<std::string> load_connected_muc_ids(SQLite::Database& db,
                                                       const std::string& account);
std::unordered_set<std::string> load_join_pending_muc_ids(SQLite::Database& db,
                                                          const std::string& account);

}  // namespace tessarin_data::db::chat
