#include "tessarin_session/actor/push_takeover.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/push_muc.hpp"
#include "tessarin_data/db/push_raw.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/session_link.hpp"

namespace tessarin_session::actor {
namespace {

namespace db = tessarin_data::db;
using tessarin_proto::events::AppEvent;
using tessarin_proto::events::PublishEvent;

constexpr std::int64_t kRawBatchSize = 50;

// Injects and marks batch after batch until none is left or something fails.
rt::Task<void> take_over_raw_stanzas(const std::string& account,
                                     const rt::Recipient<messages::InjectStashedStanza>& session) {
  auto pool = co_await db::open();
  if (!pool) {
    base::log::warn(kLogTarget, "push-raw takeover: db open failed: {}", pool.error().to_string());
    co_return;
  }
  auto pending = co_await db::push_raw::count_pending(*pool, account);
  if (!pending) {
    base::log::warn(kLogTarget, "push-raw takeover: count failed: {}", pending.error().to_string());
    co_return;
  }
  if (*pending == 0) co_return;
  base::log::info(kLogTarget, "app taking over {} pending push stanza(s)", *pending);

  for (;;) {
    auto batch = co_await db::push_raw::load_pending_batch(*pool, account, kRawBatchSize);
    if (!batch) {
      base::log::warn(kLogTarget, "push-raw takeover: load failed: {}", batch.error().to_string());
      co_return;
    }
    if (batch->empty()) co_return;
    std::vector<std::string> done;
    done.reserve(batch->size());
    for (auto& row : *batch) {
      // The reply comes once the session has processed the stanza; without one the session is
      // gone and this batch stays unprocessed for the next takeover.
      // (Named: GCC 12 destroys an aggregate temporary of a co_await expression twice.)
      messages::InjectStashedStanza inject{std::move(row.stanza_xml)};
      auto processed = co_await session.send(std::move(inject));
      if (!processed) co_return;
      done.push_back(std::move(row.uid));
    }
    auto marked = co_await db::push_raw::mark_processed_batch(*pool, account, std::move(done),
                                                              tessarin_core::time::now_unix());
    if (!marked) {
      base::log::warn(kLogTarget, "push-raw takeover: mark processed failed: {}",
                      marked.error().to_string());
      co_return;
    }
  }
}

using CatchupRooms = std::vector<db::push_muc::CatchupEntry>;

// Rows whose room is not a JID are left out; a database that cannot be read gives none.
rt::Task<CatchupRooms> load_catchup_rooms(const std::string& account) {
  auto pool = co_await db::open();
  if (!pool) co_return CatchupRooms{};
  auto rooms = co_await db::push_muc::load_catchup_queue(*pool, account);
  if (!rooms) co_return CatchupRooms{};
  co_return std::move(*rooms);
}

}  // namespace

rt::Task<void> run_push_raw_takeover(std::string account,
                                     rt::Recipient<messages::InjectStashedStanza> session,
                                     rt::Addr<tessarin_proto::events::EventBus> bus) {
  co_await take_over_raw_stanzas(account, session);
  bus.do_send(PublishEvent::from(AppEvent{tessarin_proto::events::SyncFinished{
      .sync_type = tessarin_proto::events::SyncType::PushTakeover}}));
}

rt::Task<void> run_push_catchup_takeover(std::string account,
                                         rt::Addr<tessarin_proto::events::EventBus> bus,
                                         rt::mpsc::UnboundedSender<CatchupWork> catchup) {
  auto rooms = co_await load_catchup_rooms(account);
  if (rooms.empty()) co_return;
  base::log::info(kLogTarget, "app taking over {} push MUC MAM catch-up(s)", rooms.size());
  for (auto& entry : rooms) {
    bus.do_send(PublishEvent::from(AppEvent{tessarin_proto::events::MucSyncStateChanged{
        .chat_id = entry.room.str(), .syncing = true}}));
    RoomSyncGuard guard(entry.room, bus);
    // A closed channel means the worker has ended: the work is dropped with its guard.
    (void)catchup.send(CatchupWork{std::move(entry.room), account, std::move(guard)});
  }
}

}  // namespace tessarin_session::actor
