// Received OMEMO 2 messages per second through the session's decrypt path (the job the decrypt
// worker takes, until the row is stored and its MessageReceived announced) on a real database
// file, against the limit of the engine's decrypt plus insert_message of the same rows. A
// contact's device writes every message to the account's device over a session built from local
// bundles; the network is gone (every IQ fails at once). One run of each, in turn.
// Target: at least half the limit's rate.
//
// Run: build-release/bench/session/session_decrypt_bench [messages, at most 249]

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bundle_support.hpp"
#include "support.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_data/db/message.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_session/actor/ops/encryption_decrypt.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/stanza.hpp"

namespace {

namespace omemo = tessarin_crypto::omemo;
namespace events = tessarin_proto::events;
using tessarin_bench::bench_bundle;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;

const std::string kMe = "me@bench.example";
const std::string kPeer = "peer@bench.example";

// The account's device, and a contact's device with a session to it.
struct DecryptBenchWorld {
  tessarin_bench::Scratch scratch;
  tessarin_data::db::Pool pool = check(block(tessarin_data::db::open()));
  tessarin_bench::OfflineTransport offline;

  DecryptBenchWorld() {
    const std::string ns(omemo::device::namespace_uri(true));
    auto protocol = check(omemo::session::SignalProtocol::create());
    const auto mine = check(protocol.generate_identity(true, 10));
    const auto theirs = check(protocol.generate_identity(true, 10));
    omemo::store::SignalStore me(pool, kMe, ns);
    omemo::store::SignalStore peer(pool, kPeer, ns);
    check(block(omemo::session::persist_generated_identity(me, mine)));
    check(block(omemo::session::persist_generated_identity(peer, theirs)));
    check(block(
        omemo::session::SignalProtocol::build_session(peer, true, kMe, bench_bundle(mine, 0))));
    check(block(peer.replace_device_list(kMe, {mine.device_id})));
    check(block(peer.replace_device_list(kPeer, {theirs.device_id})));
  }
  ~DecryptBenchWorld() { block(pool.close()); }

  // The contact's next `count` messages to the account, in order.
  std::vector<xmpp::Element> written(std::size_t count, std::string_view prefix) {
    omemo::manager::OmemoManager peer(kPeer, pool, offline);
    std::vector<xmpp::Element> stanzas;
    for (std::size_t n = 0; n < count; ++n) {
      auto sealed = check(block(peer.encrypt_two_with_payloads(
          {}, {kMe}, kMe, {{"", fmt::format("message number {}", n)}})));
      xmpp::Element stanza = xmpp::make_message(xmpp::MessageType::Chat);
      stanza.set_attr("from", kPeer + "/desk");
      stanza.set_attr("to", kMe + "/phone");
      stanza.set_attr("id", fmt::format("{}{}", prefix, n));
      stanza.append(std::move(sealed.element));
      stanzas.push_back(std::move(stanza));
    }
    return stanzas;
  }
};

std::size_t received(const events::test_support::EventRecord& record) {
  return record.of<events::MessageReceived>().size();
}

// The session's path: each job to its end before the next, as the worker takes them, until
// every row is announced.
double session_seconds(std::vector<xmpp::Element> stanzas) {
  rt::Executor executor = tessarin_bench::loop().executor();
  auto bus = rt::start<events::EventBus>(executor);
  auto record = std::make_shared<events::test_support::EventRecord>();
  auto recorder = rt::start<events::test_support::EventRecorder>(executor, record);
  check(block(bus.send(events::SubscribeEvents<events::test_support::EventRecorder>{recorder})));
  auto actor = rt::start<tessarin_session::actor::XmppActor>(executor, bus);
  // Nobody reads the queue: every request fails at once.
  auto sender = tessarin_proto::transport::XmppSender::channel().first;
  auto decryptor = tessarin_session::actor::ops::encryption::session_decryptor();
  const std::size_t count = stanzas.size();
  const auto start = Clock::now();
  block([&]() -> rt::Task<void> {
    for (auto& stanza : stanzas) {
      auto decrypting =
          decryptor->decrypt_inbound_message(tessarin_session::actor::omemo::OmemoDecryptJob{
              .message = std::move(stanza),
              .own_bare = kMe,
              .transport = tessarin_session::actor::omemo::ActorOmemoTransport(kMe, sender, actor),
              .decryptor = decryptor,
              .events = bus,
              .self_addr = std::nullopt,
              .occupant_real_jid = std::nullopt});
      co_await std::move(decrypting);
    }
  }());
  while (received(*record) < count) std::this_thread::yield();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The limit: the engine's decrypt and the row's insert, nothing else.
double limit_seconds(DecryptBenchWorld& world, std::vector<xmpp::Element> stanzas) {
  const auto chat = tessarin_core::models::ChatId::from_str(kPeer).value();
  const auto start = Clock::now();
  block([&]() -> rt::Task<void> {
    omemo::manager::OmemoManager me(kMe, world.pool, world.offline);
    for (auto& stanza : stanzas) {
      const xmpp::Element* encrypted = stanza.children_named("encrypted").first();
      auto decrypting = me.decrypt(
          kPeer, *encrypted,
          omemo::manager::SceVerificationContext{
              .sender = kPeer, .recipient = kMe, .send_time = std::chrono::system_clock::now()},
          omemo::manager::LegacyRepairMode::Off);
      auto opened = check(co_await std::move(decrypting));
      if (!opened) throw std::runtime_error("not decrypted");
      tessarin_core::models::XmppMessage row{.id = std::string(*stanza.attr("id")),
                                             .chat_id = chat};
      row.text = opened->body;
      row.kind = "chat";
      auto storing = tessarin_data::db::message::insert_message(world.pool, kMe, std::move(row));
      check(co_await std::move(storing));
    }
  }());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 200;
  DecryptBenchWorld world;
  // Written in one order and read in the same: the limit's messages follow the session's. The
  // contact's device gets no answer, so both together stay below the 500 messages after which
  // its sending chain would be rebuilt from a fetched bundle.
  auto ours = world.written(count, "s");
  auto theirs = world.written(count, "l");
  const double session = session_seconds(std::move(ours));
  const double limit = limit_seconds(world, std::move(theirs));
  const double session_rate = static_cast<double>(count) / session;
  const double limit_rate = static_cast<double>(count) / limit;
  fmt::print("{} OMEMO 2 messages\n", count);
  fmt::print("session decrypt path: {:.0f} messages/s\n", session_rate);
  fmt::print("engine decrypt + insert_message: {:.0f} messages/s\n", limit_rate);
  fmt::print("session/limit: {:.2f} (target at least 0.50)\n", session_rate / limit_rate);
  return 0;
}
