// Inbound stanzas per second through the session actor (XmppActor), driven as the owner task's
// router drives it: each received message is first offered to the interception and then sent
// as an inbound event, each request awaited before the next. The actor hands every stanza to a
// route that does nothing, so the time is the actor's own (mailbox, interception, event
// dispatch, reply). The limit: the same drive against the owner tests' stand-in session, which
// records each message and answers at once. Target: at least half the stand-in's rate.
//
// Run: build-rel/bench/session/session_actor_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace {

using tessarin_session::actor::SessionLink;
namespace messages = tessarin_session::actor::messages;

constexpr std::size_t kBatch = 1000;

std::vector<xmpp::Element> chat_messages() {
  std::vector<xmpp::Element> stanzas;
  for (std::size_t n = 0; n < kBatch; ++n) {
    stanzas.push_back(
        xmpp::Element::parse(fmt::format("<message xmlns='jabber:client' type='chat' "
                                         "from='bob@localhost/desk' to='alice@localhost/phone' "
                                         "id='m{0}'><body>message number {0}</body></message>",
                                         n))
            .value());
  }
  return stanzas;
}

// What the router does with each stanza the reader queued.
rt::Task<void> drive(SessionLink session, const std::vector<xmpp::Element>& stanzas) {
  for (const xmpp::Element& stanza : stanzas) {
    auto offering = session.intercept.send(messages::InterceptInboundStanza{stanza});
    auto kept = co_await std::move(offering);
    if (!kept || !*kept) continue;
    auto routing = session.inbound_event.send(
        messages::XmppInboundEvent{xmpp::stream::StanzaReceived{std::move(**kept)}});
    co_await std::move(routing);
  }
}

struct Loop {
  tessarin_core::test_support::XdgDirs dirs;
  rt::Arbiter loop{"xmpp-system"};
};

// The drive waits on the loop's thread: rates are measured on the wall clock.
void run(benchmark::State& state, const SessionLink& session, rt::Executor executor) {
  const auto stanzas = chat_messages();
  for (auto _ : state) {
    rt::test_support::block_on(executor, drive(session, stanzas));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void BM_StandInSession(benchmark::State& state) {
  Loop loop;
  tessarin_session::actor::test_support::StandIn stand_in(loop.loop.executor());
  run(state, stand_in.link, loop.loop.executor());
}
BENCHMARK(BM_StandInSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XmppActor(benchmark::State& state) {
  Loop loop;
  auto bus = rt::start<tessarin_proto::events::EventBus>(loop.loop.executor());
  auto actor = rt::start<tessarin_session::actor::XmppActor>(loop.loop.executor(), bus);
  run(state, SessionLink::of(actor), loop.loop.executor());
}
BENCHMARK(BM_XmppActor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
