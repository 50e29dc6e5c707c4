// Received chat messages per second through the whole inbound pipeline: the session actor on
// the real route (resolve, classify, database phase, execution) and the real database. Two
// rates: the reply path (the owner task's next stanza waits for it), and until every row is
// stored and every event is on the bus. The limits, in the same run: the owner tests' stand-in
// session, which answers at once (the owner task's own rate), and a raw insert of the same rows
// into the same table and indexes.
//
// Run: build-rel/bench/session/session_pipeline_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <SQLiteCpp/Database.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace {

using tessarin_session::actor::SessionLink;
using tessarin_session::actor::XmppActor;
namespace messages = tessarin_session::actor::messages;
namespace events = tessarin_proto::events;

constexpr std::size_t kBatch = 500;
constexpr std::string_view kOwn = "alice@localhost";

// Messages of one round, with ids of their own: a repeated id would be a duplicate.
std::vector<xmpp::Element> round_messages(std::int64_t round) {
  std::vector<xmpp::Element> stanzas;
  for (std::size_t n = 0; n < kBatch; ++n) {
    stanzas.push_back(
        xmpp::Element::parse(fmt::format("<message xmlns='jabber:client' type='chat' "
                                         "from='bob@localhost/desk' to='alice@localhost/phone' "
                                         "id='r{0}m{1}'><body>message number {1}</body></message>",
                                         round, n))
            .value());
  }
  return stanzas;
}

rt::Task<void> drive(SessionLink session, std::vector<xmpp::Element> stanzas) {
  for (xmpp::Element& stanza : stanzas) {
    auto offering = session.intercept.send(messages::InterceptInboundStanza{std::move(stanza)});
    auto kept = co_await std::move(offering);
    if (!kept || !*kept) continue;
    auto routing = session.inbound_event.send(
        messages::XmppInboundEvent{xmpp::stream::StanzaReceived{std::move(**kept)}});
    co_await std::move(routing);
  }
}

// Counts the messages announced on the bus.
class ReceivedCounter : public rt::Actor<ReceivedCounter> {
 public:
  explicit ReceivedCounter(std::shared_ptr<std::atomic<std::size_t>> count)
      : count_(std::move(count)) {}
  void handle(events::EventReceived m, Context&) {
    if (m.event->get_if<events::MessageReceived>()) count_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

struct Pipeline {
  tessarin_core::test_support::XdgDirs dirs;
  rt::Arbiter loop{"xmpp-system"};
  std::shared_ptr<std::atomic<std::size_t>> received =
      std::make_shared<std::atomic<std::size_t>>(0);
  rt::Addr<events::EventBus> bus = rt::start<events::EventBus>(loop.executor());
  tessarin_data::db::Pool pool =
      rt::test_support::block_on(loop.executor(), tessarin_data::db::open()).value();
  rt::Addr<XmppActor> actor = start_actor();

  Pipeline() {
    auto counter = rt::start<ReceivedCounter>(loop.executor(), received);
    (void)rt::test_support::block_on(loop.executor(),
                                     bus.send(events::SubscribeEvents<ReceivedCounter>{counter}));
  }

  rt::Addr<XmppActor> start_actor() {
    auto session =
        std::make_unique<XmppActor>(bus, tessarin_session::actor::ServerOverrides{},
                                    std::make_shared<tessarin_session::actor::InboundPipeline>());
    using State = tessarin_core::connection::ConnectionState;
    session->set_state(State{State::Connected{tessarin_core::connection::ConnectedSession{
        .bare_jid = std::string(kOwn), .full_jid = std::string(kOwn) + "/phone"}}});
    return rt::start(loop.executor(), std::move(session));
  }

  std::int64_t stored() {
    return rt::test_support::block_on(
               loop.executor(), pool.run([](SQLite::Database& db) -> base::Result<std::int64_t> {
                 return db.execAndGet("SELECT COUNT(*) FROM messages").getInt64();
               }))
        .value();
  }
};

void BM_StandInSession(benchmark::State& state) {
  tessarin_core::test_support::XdgDirs dirs;
  rt::Arbiter loop{"xmpp-system"};
  tessarin_session::actor::test_support::StandIn stand_in(loop.executor());
  std::int64_t round = 0;
  for (auto _ : state) {
    rt::test_support::block_on(loop.executor(), drive(stand_in.link, round_messages(round++)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_StandInSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// The owner task's view: each stanza answered once it has been executed.
void BM_PipelineReplies(benchmark::State& state) {
  Pipeline pipeline;
  std::int64_t round = 0;
  for (auto _ : state) {
    rt::test_support::block_on(pipeline.loop.executor(),
                               drive(SessionLink::of(pipeline.actor), round_messages(round++)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PipelineReplies)->Unit(benchmark::kMillisecond)->UseRealTime();

// Until every row is stored and every message announced.
void BM_PipelineStored(benchmark::State& state) {
  Pipeline pipeline;
  std::int64_t round = 0;
  for (auto _ : state) {
    rt::test_support::block_on(pipeline.loop.executor(),
                               drive(SessionLink::of(pipeline.actor), round_messages(round)));
    ++round;
    const auto expected = static_cast<std::size_t>(round) * kBatch;
    rt::test_support::eventually([&] {
      return pipeline.received->load() >= expected &&
             pipeline.stored() >= static_cast<std::int64_t>(expected);
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PipelineStored)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows inserted one statement each, as the pipeline stores them.
void BM_RawInsert(benchmark::State& state) {
  tessarin_core::test_support::XdgDirs dirs;
  rt::Arbiter loop{"xmpp-system"};
  auto pool = rt::test_support::block_on(loop.executor(), tessarin_data::db::open()).value();
  const auto bob = tessarin_core::models::ChatId::from_str("bob@localhost").value();
  std::int64_t round = 0;
  for (auto _ : state) {
    auto inserting = [](tessarin_data::db::Pool pool, tessarin_core::models::ChatId chat,
                        std::int64_t round) -> rt::Task<void> {
      for (std::size_t n = 0; n < kBatch; ++n) {
        tessarin_core::models::XmppMessage message{.id = fmt::format("r{}m{}", round, n),
                                                   .chat_id = chat};
        message.text = fmt::format("message number {}", n);
        message.kind = "chat";
        auto storing =
            tessarin_data::db::message::insert_message(pool, std::string(kOwn), std::move(message));
        (void)co_await std::move(storing);
      }
    };
    rt::test_support::block_on(loop.executor(), inserting(pool, bob, round++));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
