#pragma once

// The one loader of chat history that the history commands use. It serves what the device
// stores first, walking back page by page from the caller's cursor, asks the server's archive
// when the store has run out (the page shown when a chat opens within a time budget), and
// enriches the rows it returns (sender photos, reply quotes, reactions, and for an opened room
// the nicknames that can be mentioned). Archive pages are stored by the session and read back:
// every row comes from the local store. Module tessarin_app::commands::history_fetch.
//
//   HistoryFetcher fetcher(request, ctx);
//   auto fetching = std::move(fetcher).execute();
//   base::Result<HistoryFetchResult> result = co_await std::move(fetching);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/models/room.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/models.hpp"

namespace tessarin_app::commands::history_fetch {

inline constexpr std::string_view kHistoryFetchLogTarget = "tessarin_app::commands::history_fetch";

// How long the archive may be asked for the page shown when a chat opens.
inline constexpr std::chrono::seconds kInitialArchiveBudget{9};

// What the history needs of the live session; the commands get it from the session client, tests
// from a stand-in.
class HistorySession {
 public:
  virtual ~HistorySession() = default;
  // The own JID as bound to the stream.
  virtual rt::Task<std::string> own_jid() = 0;
  // The account JID of the session's profile (the `account` column).
  virtual rt::Task<std::string> account_jid() = 0;
  // One archive page, stored by the session; `archive_jid` is empty for the account's own
  // archive.
  virtual rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> mam_sync(
      std::string archive_jid, std::string account_jid,
      std::map<std::string, std::string> filters) = 0;
  // The avatar file URL of each contact, by bare JID.
  virtual rt::Task<base::Result<std::map<std::string, std::string>>> contact_avatars(
      std::vector<std::string> jids) = 0;
  // Asked without waiting.
  virtual void fetch_contact_avatar(std::string jid) = 0;
  virtual void fetch_contact_languages(std::string jid) = 0;
};

// The live session, or the reason there is none.
using HistorySessionSource = std::function<base::Result<std::shared_ptr<HistorySession>>()>;

// The session client's session.
HistorySessionSource client_history_session();

struct Initial {
  bool operator==(const Initial&) const = default;
};
struct Older {
  bool operator==(const Older&) const = default;
};
// The rows after the row with this id.
struct Newer {
  std::string cursor;
  bool operator==(const Newer&) const = default;
};
// The rows around the row with this id, or the newest rows.
struct Window {
  std::optional<std::string> anchor;
  bool operator==(const Window&) const = default;
};
using HistoryFetchKind = std::variant<Initial, Older, Newer, Window>;

// What the fetcher keeps of the command actor.
struct CommandActorCtx {
  std::string account;
  // None: the fetch publishes nothing itself.
  std::optional<rt::Addr<tessarin_proto::events::EventBus>> event_bus;
  // Where the live session comes from.
  HistorySessionSource session = client_history_session();
  std::chrono::milliseconds archive_budget = kInitialArchiveBudget;
};

struct HistoryFetchRequest {
  // Unix seconds of the oldest row the caller holds.
  std::optional<std::int64_t> before_ts;
  // A push wake still pending for the chat (Initial only).
  std::optional<std::int64_t> pending_push_ts;
  HistoryFetchKind kind = Initial{};
  std::string chat_jid;
  // The archive id to page back from; empty at the start.
  std::string archive_cursor;
  // The oldest row the caller holds.
  std::optional<std::string> before_uid;
  std::int32_t page_size = 0;
  bool archive_complete = false;
};

struct HistoryFetchResult {
  std::optional<std::int64_t> oldest_ts;
  std::string archive_cursor;
  // Bare JIDs whose photos are not cached.
  std::vector<std::string> photo_senders;
  std::vector<std::string> mention_nicks;
  std::optional<std::string> before_uid;
  std::optional<std::string> newer_cursor;
  std::optional<std::vector<tessarin_core::models::XmppMessage>> messages;
  std::optional<std::vector<tessarin_core::models::OccupantMentionIdentity>> mention_identities;
  std::uint32_t received = 0;
  bool local_exhausted = false;
  bool archive_complete = false;
  // The page shown when the chat opens is still being asked of the archive.
  bool server_loading = false;
  bool is_group = false;
};

// One page of stored history: "after_ts" (Unix seconds) gives the rows at or after it, else
// "before_uid" the rows before that row (the newest rows when it is not stored), else the newest
// rows; oldest first, at most `limit`, attachments left out. Fails with
// "history_get db error: " and the store's error.
rt::Task<base::Result<std::vector<tessarin_core::models::XmppMessage>>> history_get(
    tessarin_data::db::Pool pool, std::string account, std::string chat,
    std::map<std::string, std::string> params, std::int32_t limit);

// The first non-empty id (stanza id) of the rows, in their order.
std::optional<std::string> old_uid(const std::vector<tessarin_core::models::XmppMessage>& rows);
std::optional<std::string> oldest_stanza_id(
    const std::vector<tessarin_core::models::XmppMessage>& rows);

class HistoryFetcher {
 public:
  HistoryFetcher(HistoryFetchRequest request, CommandActorCtx ctx);

  rt::Task<base::Result<HistoryFetchResult>> execute() &&;

  // The store's read pool.
  rt::Task<base::Result<tessarin_data::db::Pool>> read_pool() const;
  // Takes stored pages, older and older, until `target_count` rows are taken or none are left.
  rt::Task<base::Result<void>> load_from_local_history();
  // The rows through the room identity into `messages`, repeats dropped.
  void add_loaded(std::vector<tessarin_core::models::XmppMessage> rows);
  // Stored reactions copied into the rows.
  rt::Task<void> add_reactions(std::vector<tessarin_core::models::XmppMessage>& rows) const;

  std::optional<std::int64_t> before_ts;
  std::optional<std::int64_t> oldest_ts;
  std::optional<std::int64_t> pending_push_ts;
  HistoryFetchKind kind;
  CommandActorCtx ctx;
  std::map<std::string, std::string> params;
  std::unordered_set<std::string> seen_ids;
  std::string chat_jid;
  std::string own_full_jid;
  std::string own_jid;
  std::string account_jid;
  std::string room_nick;
  std::vector<tessarin_core::models::XmppMessage> messages;
  std::string archive_cursor;
  std::shared_ptr<HistorySession> session;
  std::optional<std::string> before_uid;
  std::optional<std::string> oldest_stanza_id;
  std::optional<std::string> newer_cursor;
  std::int32_t page_size = 0;
  std::uint32_t target_count = 0;
  std::uint32_t loaded_count = 0;
  std::uint32_t recent_ingested = 0;
  bool archive_complete = false;
  bool is_group = false;
  bool local_exhausted = false;
  std::vector<std::string> mention_nicks;
  std::optional<std::vector<tessarin_core::models::OccupantMentionIdentity>> mention_identities;

 private:
  rt::Task<void> resolve_session();
  rt::Task<void> resolve_chat_meta();
  rt::Task<void> load_mention_vocabulary();
  rt::Task<base::Result<void>> read_rows();
  rt::Task<void> initial_server_sweep();
  rt::Task<void> recent_history_sweep();
  rt::Task<void> sync_server_mam(std::uint32_t page_limit);
  // Forgets what was taken and reads the store again from the caller's position.
  rt::Task<void> reset_and_reread(std::string_view failure);
};

}  // namespace tessarin_app::commands::history_fetch
