// maybe_encrypt_stanza on a real database file, each path beside its limit in the same
// iteration:
// - an OMEMO 2 chat of a contact with 3 devices whose sessions exist (built from local bundles;
//   the transport fails if it is ever called) against OmemoManager::encrypt_two_with_payloads
//   alone sealing the same body and protected payload ("seal/encrypt");
// - a plaintext chat against the bare mode SELECT through the same pool ("plain/select").
// Counters "<path>_us" and the two ratios.
// Run: build-rel/bench/proto/proto_seal_bench

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bundle_support.hpp"
#include "support.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_proto/ops/encryption_seal.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace {

using namespace tessarin_crypto::omemo;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::Scratch;
namespace encryption = tessarin_proto::ops::encryption;

const std::string kMe = "me@example.org";
const std::string kContact = "contact@example.org";
const std::string kPlainContact = "plain@example.org";
const std::string kBody(200, 'm');

// The process-wide database that maybe_encrypt_stanza opens, with the own OMEMO 2 identity,
// sessions to the contact's 3 devices and the two chats' modes.
struct SealWorld {
  Scratch scratch;
  tessarin_data::db::Pool pool = check(block(tessarin_data::db::open()));
  tessarin_bench::OfflineTransport transport;

  SealWorld() {
    tessarin_bench::bench_sessions(pool, kMe, kContact, true, 3);
    check(block(store::SignalStore::set_chat_mode(pool, kMe, kContact, "omemo2")));
    check(block(store::SignalStore::set_chat_mode(pool, kMe, kPlainContact, "plaintext")));
  }
};

xmpp::Element outgoing(const std::string& to) {
  xmpp::Element stanza = xmpp::make_message(xmpp::MessageType::Chat).set_attr("to", to);
  stanza.append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(kBody));
  stanza.append(xmpp::Element("reply", "urn:xmpp:reply:0").set_attr("id", "earlier"));
  return stanza;
}

void BM_SealOmemo2Chat(benchmark::State& state) {
  SealWorld world;
  PathTimes times;
  for (auto _ : state) {
    manager::OmemoManager m(kMe, world.pool, world.transport);
    xmpp::Element stanza = outgoing(kContact);
    auto start = Clock::now();
    auto sealed =
        block(encryption::maybe_encrypt_stanza(kMe, &m, stanza, {kContact, false, "", kBody}));
    state.SetIterationTime(times.add("seal", start));
    if (!sealed || world.transport.calls != 0 || !sealed->empty()) {
      state.SkipWithError(sealed ? "devices were left out or the transport was called"
                                 : sealed.error().to_string().c_str());
      return;
    }

    std::vector<xmpp::Element> payloads = {
        xmpp::Element("reply", "urn:xmpp:reply:0").set_attr("id", "earlier")};
    start = Clock::now();
    auto alone = block(
        m.encrypt_two_with_payloads(std::move(payloads), {kContact}, kContact, {{"", kBody}}));
    times.add("encrypt", start);
    if (!alone) {
      state.SkipWithError(alone.error().to_string().c_str());
      return;
    }
  }
  times.report(state, {{"seal", "encrypt"}});
}

void BM_SealPlaintextChat(benchmark::State& state) {
  SealWorld world;
  PathTimes times;
  for (auto _ : state) {
    xmpp::Element stanza = outgoing(kPlainContact);
    auto start = Clock::now();
    auto sealed = block(
        encryption::maybe_encrypt_stanza(kMe, nullptr, stanza, {kPlainContact, false, "", kBody}));
    state.SetIterationTime(times.add("plain", start));
    if (!sealed) {
      state.SkipWithError(sealed.error().to_string().c_str());
      return;
    }

    start = Clock::now();
    auto mode = block(world.pool.run([&](SQLite::Database& db) -> base::Result<std::string> {
      SQLite::Statement query(
          db, "SELECT mode FROM chat_encryption WHERE account = ?1 AND chat_id = ?2");
      query.bind(1, kMe);
      query.bind(2, kPlainContact);
      if (!query.executeStep()) return std::string();
      return query.getColumn(0).getString();
    }));
    times.add("select", start);
    benchmark::DoNotOptimize(mode);
  }
  times.report(state, {{"plain", "select"}});
}

// A fixed count: every send moves each session's chain on.
BENCHMARK(BM_SealOmemo2Chat)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealPlaintextChat)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
