// The chat state actor's start-up snapshot and its debounced chat-list cache write.

#include <utility>

#include "base/log.hpp"
#include "tessarin_app/chat/cache.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::chat::state {

namespace {

using tessarin_core::models::XmppChat;
using tessarin_session::session::Client;

// Reads the roster and the bookmarks through the session and sends the snapshot back.
rt::Task<void> build_startup_snapshot(rt::Addr<ChatStateActor> self, bool refresh_all_rooms) {
  auto client = Client::session();
  if (!client) {
    base::log::warn(kHandlersLogTarget, "ChatStateActor startup skipped: XMPP client unavailable");
    co_return;
  }
  auto own_reading = client->get_own_jid();
  auto contacts_reading = client->get_contacts();
  auto groups_reading = client->get_groups();
  std::string own_jid = co_await std::move(own_reading);
  auto contacts = co_await std::move(contacts_reading);
  auto groups = co_await std::move(groups_reading);
  // The switch is the user's and kept in the application state, not in the roster.
  auto suppression_reading = stored_notifications_suppressed();
  const bool suppressed = co_await std::move(suppression_reading);
  self.do_send(messages::StartupSnapshotLoaded{
      .chats = helpers::snapshot_chats(
          contacts ? *contacts : std::vector<tessarin_proto::models::Contact>{},
          groups ? *groups : std::vector<tessarin_proto::models::Group>{}),
      .account = helpers::bare_part(own_jid),
      .notifications_suppressed = suppressed,
      .refresh_all_rooms = refresh_all_rooms});
}

rt::Task<void> write_chat_list_snapshot(std::string account) {
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto loading = tessarin_data::db::chat::load_chats(*pool, account);
  auto chats = co_await std::move(loading);
  auto writing = cache::write_chat_list_cache(std::move(account),
                                              chats ? std::move(*chats) : std::vector<XmppChat>{});
  auto written = co_await std::move(writing);
  if (!written) {
    base::log::warn(kStateLogTarget, "chat list snapshot write failed: {}",
                    written.error().to_string());
  }
}

}  // namespace

void ChatStateActor::handle(messages::LoadStartupSnapshot m, Context& ctx) {
  ctx.spawn(build_startup_snapshot(ctx.address(), m.refresh_all_rooms));
}

void ChatStateActor::handle(messages::StartupSnapshotLoaded m, Context& ctx) {
  if (!m.account.empty()) account = m.account;
  // The snapshot carries the stored switch; once this process has changed it, the actor's own
  // value is the one being stored.
  if (!suppression_set_) notifications_suppressed = m.notifications_suppressed;
  auto rooms = helpers::rooms_to_refresh(m.chats, m.refresh_all_rooms);
  update_muc_join_progress(ctx);
  schedule_snapshot_write(ctx);
  if (!rooms.empty()) {
    spawn_muc_room_info_refresh(ctx, std::move(rooms),
                                m.refresh_all_rooms ? "room info fetch" : "room info backfill");
  }
}

void ChatStateActor::schedule_snapshot_write(Context& ctx) {
  if (snapshot_write_scheduled || account.empty()) return;
  snapshot_write_scheduled = true;
  ctx.run_later(kSnapshotWriteDelay, [](ChatStateActor& actor, Context& context) {
    actor.snapshot_write_scheduled = false;
    if (!actor.account.empty()) context.spawn(write_chat_list_snapshot(actor.account));
  });
}

}  // namespace tessarin_app::chat::state
