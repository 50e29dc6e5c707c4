#pragma once

// The command actor: the hub between the QML side and the rest of the process. Every QML model
// actor sends it commands (names ending in `Requested`) and queries (names beginning with
// `Request`); it turns them into session requests, database work and events, and answers. It
// lives on the worker arbiter and never blocks it: whatever waits runs as a task on its
// context, and only handlers and those tasks touch its fields.
//
//   auto commands = rt::start<CommandActor>(worker.executor(), bus, session_states);
//   commands.do_send(messages::SetXmppActor{XmppLink::of(session)});
//   auto accounts = co_await commands.send(messages::RequestAccounts{});
//
// Its messages are grouped by concern: each family is a header of commands/messages/ and a
// handler base class in commands/, taken in below with one `using` line. What every handler
// shares:
// - It clones what its work needs (the session link, the bus, `account`, a clone of
//   `request_cancel`) and runs the work as a task on the actor's context.
// - Without a session link (or without the session message it needs) a fire-and-forget command
//   is dropped, a query answers its empty result and a command with a reply fails with its
//   family's fixed text.
// - Session requests of the presence, roster, blocking and session-status commands go through
//   helpers::cancelled_or with `request_cancel`, which the background detach cancels; account
//   commands wait without it.
// - Failures travel as values: the session's SimpleResponse is passed on, a mailbox error becomes
//   the operation's prefix followed by the error.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "tessarin_app/commands/accounts.hpp"
#include "tessarin_app/commands/analytics.hpp"
#include "tessarin_app/commands/blocking.hpp"
#include "tessarin_app/commands/channels.hpp"
#include "tessarin_app/commands/chat_send.hpp"
#include "tessarin_app/commands/chat_state.hpp"
#include "tessarin_app/commands/conversation.hpp"
#include "tessarin_app/commands/diagnostics.hpp"
#include "tessarin_app/commands/encryption.hpp"
#include "tessarin_app/commands/events.hpp"
#include "tessarin_app/commands/groups.hpp"
#include "tessarin_app/commands/helpers.hpp"
#include "tessarin_app/commands/history.hpp"
#include "tessarin_app/commands/history_fetch.hpp"
#include "tessarin_app/commands/lifecycle.hpp"
#include "tessarin_app/commands/live_location.hpp"
#include "tessarin_app/commands/media_fetch.hpp"
#include "tessarin_app/commands/message_actions.hpp"
#include "tessarin_app/commands/messages.hpp"
#include "tessarin_app/commands/presence.hpp"
#include "tessarin_app/commands/provider.hpp"
#include "tessarin_app/commands/read_markers.hpp"
#include "tessarin_app/commands/roster.hpp"
#include "tessarin_app/commands/settings.hpp"
#include "tessarin_app/commands/statistics.hpp"
#include "tessarin_app/commands/transfers.hpp"
#include "tessarin_app/commands/wiring.hpp"
#include "tessarin_app/commands/xmpp_link.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_core/connection.hpp"
#include "tessarin_file_transfer/product.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/events/sync.hpp"
#include "tessarin_session/data_usage/actor.hpp"

namespace tessarin_app::commands {

inline constexpr std::string_view kCommandsLogTarget = "tessarin_app::commands";

// The history paging state of one chat, written by the history commands.
struct PagingState {
  // The older-history state, written together: the oldest loaded time, the archive id to page
  // back from, the oldest loaded row and whether the archive has nothing older.
  std::optional<std::int64_t> oldest_ts;
  std::string archive_cursor;
  std::optional<std::string> before_uid;
  bool archive_complete = false;
  // The newest row of the last window or newer page, when more may follow it.
  std::optional<std::string> newer_cursor;
};

class CommandActor : public rt::Actor<CommandActor>,
                     public Wiring,
                     public Accounts,
                     public EventHandling,
                     public Lifecycle,
                     public Presence,
                     public Roster,
                     public Blocking,
                     public Statistics,
                     public Diagnostics,
                     public Provider,
                     public Settings,
                     public Analytics,
                     public ChatSend,
                     public MessageActions,
                     public ReadMarkers,
                     public MediaFetch,
                     public History,
                     public Conversation,
                     public Channels,
                     public Groups,
                     public Encryption,
                     public Transfers,
                     public LiveLocation {
 public:
  using Accounts::handle;
  using Analytics::handle;
  using Blocking::handle;
  using Channels::handle;
  using ChatSend::handle;
  using Conversation::handle;
  using Diagnostics::handle;
  using Encryption::handle;
  using EventHandling::handle;
  using Groups::handle;
  using History::handle;
  using Lifecycle::handle;
  using MediaFetch::handle;
  using MessageActions::handle;
  using Presence::handle;
  using Provider::handle;
  using ReadMarkers::handle;
  using Roster::handle;
  using Settings::handle;
  using Statistics::handle;
  using Transfers::handle;
  using Wiring::handle;

  // Reads the wifi-only setting once.
  CommandActor(rt::Addr<tessarin_proto::events::EventBus> bus,
               rt::watch::Receiver<tessarin_core::connection::ConnectionState> connection_state);

  // Reads the active account.
  void started(Context& ctx);

  // Starts a task that reads the active account from the profile store (empty on failure) and
  // stores it, unless the session's connect has set the account meanwhile.
  void load_active_account(Context& ctx);

  // Sets or clears the settle flag of the sync type; other types have none.
  void set_sync_open(tessarin_proto::events::SyncType type, bool open);
  // The session has not settled since its connect: the profile is not ready, a join, catch-up
  // or self-ping sync is open, or a room's catch-up runs.
  bool settling() const;

  // ---- Fields ----
  rt::Addr<tessarin_proto::events::EventBus> event_bus;
  std::optional<XmppLink> xmpp;
  std::optional<rt::Addr<tessarin_session::data_usage::DataUsageActor>> data_usage;
  chat_state::ChatStateAddress chat_state;
  // Told of stored chat notification settings and of the suppression switch.
  std::optional<rt::Addr<tessarin_app::notifications::TessarinNotifications>> notifications;
  rt::watch::Receiver<tessarin_core::connection::ConnectionState> connection_state;
  // The active account's bare JID; empty when none.
  std::string account;
  // From the session's connect until its disconnect: the account came from the session.
  bool account_from_session = false;
  // Cancelled, and replaced, when the session is detached for the background.
  helpers::CancellationToken request_cancel;
  bool shutting_down = false;
  // By the chat's paging key; emptied on disconnect.
  std::map<std::string, PagingState> paging;
  // Where the history commands find the live session, and how long the page shown when a chat
  // opens may wait for the archive.
  history_fetch::HistorySessionSource history_session = history_fetch::client_history_session();
  std::chrono::milliseconds history_archive_budget = history_fetch::kInitialArchiveBudget;
  // Rooms whose archive catch-up runs.
  std::set<std::string> syncing_rooms;
  // Chats named by push messages received while not connected, loaded at each connect.
  std::map<std::string, std::int64_t> push_received_jids;
  // The pending background detach.
  std::optional<rt::AbortHandle> background_detach_timer;
  // The first ProfileReady after a connect was handled.
  bool profile_ready_seen = false;
  // The session is still settling (for the background detach) while profile_ready is clear,
  // a flag below is set or a room's catch-up runs.
  bool profile_ready = false;
  bool muc_join_sync_open = false;
  bool mam_catchup_sync_open = false;
  bool muc_self_ping_sync_open = false;
  // A content-sharing page is open: the session stays attached in the background.
  bool content_hub_active = false;
  // The network is not unmetered while the wifi-only setting is on.
  bool wifi_blocked = false;
  bool network_offline = false;
  // A live-location session runs: the session stays attached in the background.
  bool live_location_active = false;
  // The running live-location shares by chat, and the last position taken for any of them.
  LiveLocationSessions live_sessions;
  std::optional<LiveLocationFix> last_live_fix;
  // The file transfer actor of the current connection, when one runs.
  std::optional<FileTransferLink> file_transfer;
  // The latest status of a transfer that has not completed, for a chat opened later; forgotten
  // with the connection.
  std::optional<tessarin_file_transfer::product::Status> last_transfer_status;
  // The push state as the push registration keeps it: the last published status, the stored
  // token and whether the server-side registration is recorded.
  tessarin_core::enums::PushStatus push_status = tessarin_core::enums::PushStatus::Ok;
  std::optional<std::string> push_token;
  bool push_registered = false;
};

}  // namespace tessarin_app::commands
