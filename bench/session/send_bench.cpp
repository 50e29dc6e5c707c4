// Outgoing throughput of the whole session against the Prosody fixture: 1,000 sends from
// SendMessage through the routing, the per-chat send actor, the send pipeline (claim, build,
// promotion, tracked stanza) and the connection owner task, until the server's acknowledgements
// have confirmed every row ('None'). First to one chat, then spread over 20 chats. The rows are
// stored before the clock starts, as the command layer stores them. The limit, in the same run:
// the client library alone writing the same stanzas (built by the same builder) and awaiting
// the server's acknowledgement of the last one. The recipients are offline, so the server
// stores every message in both cases.
//
// Run: build-rel/bench/session/session_send_bench [sends, 1000] [rounds, 2]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/core.h>

#include "base/log.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "proto/live_client.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_proto::managed_client::ConnectionMethod;
using tessarin_session::actor::send_scheduler::MessageSendActor;
using tessarin_session::actor::send_scheduler::SendActorLink;
using tessarin_session::actor::test_support::SessionHarness;
namespace messages = tessarin_session::actor::messages;

// Every account in this benchmark, the peers included, is registered with this one password, so
// the credentials loaded in run() depend on it too.
constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kAccount = "alice@localhost";
// The library alone signs in as an account of its own: with the same account and client tag the
// server would bind the same resource and replace the session's stream.
constexpr std::string_view kBareAccount = "carol@localhost";
// Serves both as the number of peer accounts registered and as the chat count of the second case,
// so commands() cannot address a peer the server does not know.
constexpr int kChats = 20;

// Returns 1 so that run() can write `return fail(__LINE__)` and end with a failing exit status;
// the macro has to stand at the call, or each failure would report the same line.
int fail(int line) {
  std::fprintf(stderr, "failed at line %d\n", line);
  return 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pads to two digits, so peer(3) is "peer03@localhost". The registration loop in run() formats the
// node the same way, and the two have to stay in step.
std::string peer(int n) {
  return fmt::format("peer{:02}@localhost", n);
}

// `count` text sends named after `tag`, spread round-robin over `chats` chats.
std::vector<SendMessageCommand> commands(std::string_view tag, std::size_t count, int chats) {
  std::vector<SendMessageCommand> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The id doubles as the uid of the stored row. With tag "r0c20" and i = 27 it is
    // "r0c20-00027", sent to peer07 (27 % 20). The hyphen after the tag is what confirmed() and
    // the receipt counter in run() match on.
    const std::string id = fmt::format("{}-{:05}", tag, i);
    out.push_back(SendMessageCommand{
        .chat_id = ChatId::from_str(peer(static_cast<int>(i % chats))).value(),
        .local_id = LocalMessageId::from_string(id).value(),
        .account = std::string(kAccount),
        .content = {OutgoingMessageContent::Text{.text = "but soft, what light " + id}},
        .timestamp = 1000 + static_cast<std::int64_t>(i)});
  }
  return out;
}

// Writes one outgoing row per send in state 'Queued', with the send's local id as uid, so that the
// row and the later SendMessage name the same message. Returns false when the database cannot be
// opened or the insert fails.
bool store_rows(rt::Executor executor, const std::vector<SendMessageCommand>& sends) {
  auto pool = rt::test_support::block_on(executor, tessarin_data::db::open());
  if (!pool) return false;
  auto stored = rt::test_support::block_on(
      executor, pool->run([&](SQLite::Database& db) -> base::Result<void> {
        // One transaction for the whole batch avoids a commit per row; if an insert throws, the
        // destructor rolls back and no part of the batch remains.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(
            db,
            "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status,"
            " read_receipt, msg_type, body, ts) VALUES (?1, ?2, ?3, 1, 'Queued', 'None',"
            " 'Text', ?4, ?5)");
        for (const auto& send : sends) {
          insert.bind(1, std::string(kAccount));
          insert.bind(2, send.local_id.str());
          insert.bind(3, send.chat_id.str());
          insert.bind(4, std::string(send.content.text()));
          insert.bind(5, send.timestamp.value_or(0));
          insert.exec();
          // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
          // next row depends on this.
          insert.reset();
        }
        transaction.commit();
        return base::ok();
      }),
      60s);
  return stored.has_value();
}

// Counts the rows of one case that have reached 'None'. A database failure gives -1, which can
// never equal the expected count, so the caller needs no separate check.
std::int64_t confirmed(rt::Executor executor, std::string_view tag) {
  auto pool = rt::test_support::block_on(executor, tessarin_data::db::open());
  if (!pool) return -1;
  auto counted = rt::test_support::block_on(
      executor, pool->run([&](SQLite::Database& db) -> base::Result<std::int64_t> {
        SQLite::Statement query(db,
                                "SELECT count(*) FROM messages WHERE account = ?1 AND uid LIKE ?2"
                                " AND send_status = 'None'");
        query.bind(1, std::string(kAccount));
        // For tag "r0c1" the pattern is "r0c1-%". The tags hold neither '%' nor '_', so LIKE takes
        // them literally.
        query.bind(2, std::string(tag) + "-%");
        // An aggregate without GROUP BY yields exactly one row, even when nothing matches, so the
        // column can be read without testing the result.
        query.executeStep();
        return query.getColumn(0).getInt64();
      }));
  return counted.value_or(-1);
}

// The client library alone: the same stanzas written at once, until the last is acknowledged.
rt::Task<double> bare_sends(tessarin_proto::managed_client::ManagedClient& client,
                            std::vector<xmpp::Element> stanzas) {
  // The clock starts here, after connecting and after the stanzas were built, so neither is part
  // of the library's time. The client is held by reference and must outlive this coroutine;
  // bare_round blocks until it has finished.
  const Clock::time_point start = Clock::now();
  std::optional<xmpp::stream::StanzaToken> last;
  for (auto& stanza : stanzas) {
    auto token = co_await client.sender.send_stanza(std::move(stanza));
    if (!token) {
      std::fprintf(stderr, "write: %s\n", token.error().to_string().c_str());
      co_return -1;
    }
    // Only the newest token is kept: the server acknowledges stanzas in the order they were sent,
    // so the last one being acknowledged covers those before it.
    last = std::move(*token);
  }
  const xmpp::stream::Progress settled = co_await last->settled();
  // A stanza can also settle without being acknowledged; that counts as a failed measurement, and
  // the caller recognises it by the negative value.
  if (settled.state != xmpp::stream::Progress::State::Acked) {
    std::fprintf(stderr, "last stanza: state %d, seq %s, %s\n", static_cast<int>(settled.state),
                 settled.seq ? std::to_string(*settled.seq).c_str() : "none",
                 settled.error.c_str());
    co_return -1;
  }
  co_return seconds_since(start);
}

// Reads and discards events until receive() yields nothing, so that unread events do not pile up
// while bare_sends is writing.
rt::Task<void> drain(tessarin_proto::managed_client::ManagedClient& client) {
  while (auto event = co_await client.events.receive()) {
  }
}

int run(std::size_t count, int rounds) {
  // Declared first and therefore destroyed last, after the server, the loops and the session that
  // are created below.
  tessarin_core::test_support::XdgDirs dirs;
  tessarin_core::network::set(tessarin_core::network::NetworkKind::Unmetered);
  tessarin_core::settings::set_privacy_policy_agreed(true);
  auto server = tessarin_test::Prosody::start({});
  if (!server) {
    std::fprintf(stderr, "prosody: %s\n", server.error().to_string().c_str());
    return 1;
  }
  for (std::string_view account : {"alice", "carol"}) {
    if (!server->register_account(account, kPassword)) return fail(__LINE__);
  }
  for (int n = 0; n < kChats; ++n) {
    if (!server->register_account(fmt::format("peer{:02}", n), kPassword)) return fail(__LINE__);
  }
  const auto reach = [&](ConnectionMethod method) {
    return tessarin_test::proto::reach(*server, method);
  };

  // The library client runs on a loop of its own, apart from the session's executor.
  rt::Arbiter bare_loop("bare");
  auto auth = rt::test_support::block_on(bare_loop.executor(),
                                         tessarin_proto::managed_client::load_auth_config(
                                             std::string(kAccount), std::string(kPassword)));
  if (!auth) return fail(__LINE__);
  // The client library alone, connected for the one measurement: seconds, or -1.
  const auto bare_round = [&](std::vector<xmpp::Element> stanzas) -> double {
    auto bare = tessarin_proto::managed_client::build_managed_client(
        bare_loop.executor(), xmpp::FullJid::parse(std::string(kBareAccount) + "/bare").value(),
        *auth, std::nullopt, ConnectionMethod::DirectTls, reach(ConnectionMethod::DirectTls), true);
    // The first event has to be Online; anything else ends the measurement with -1. It is read
    // before drain() starts, which would otherwise swallow it.
    auto event = rt::test_support::block_on(bare_loop.executor(), bare.events.receive(), 60s);
    if (!event || !std::holds_alternative<xmpp::stream::Online>(*event)) return -1;
    rt::spawn_detached(bare_loop.executor(), drain(bare));
    const double seconds = rt::test_support::block_on(bare_loop.executor(),
                                                      bare_sends(bare, std::move(stanzas)), 600s);
    // Closed after a failed measurement too. The next call signs in with the same "/bare"
    // resource, and the session should be timed without this connection still open.
    rt::test_support::block_on(bare_loop.executor(), bare.close(), 60s);
    return seconds;
  };

  SessionHarness session({.direct_tls = reach(ConnectionMethod::DirectTls),
                          .starttls = reach(ConnectionMethod::StartTls)});
  // The two actors refer to each other: this one needs the session's address for requeued sends,
  // so it starts second, and the session then receives its link through SetSendActor, before the
  // login.
  auto sends = rt::start<MessageSendActor>(
      session.executor(), rt::Recipient<messages::RequeuePendingSend>(session.address()),
      session.bus());
  if (!session.send(messages::SetSendActor{SendActorLink::of(sends)})) return fail(__LINE__);
  auto login = session.send(
      messages::LoginProfile{.jid = std::string(kAccount), .password = std::string(kPassword)});
  if (!login || !login->success) return fail(__LINE__);
  // A successful login reply is not taken as proof of a connection; the sends wait until the bus
  // has shown a ConnectionChanged with connected set.
  if (!session.wait_for_events(
          [](const auto& events) {
            const auto changes = events.template of<tessarin_proto::events::ConnectionChanged>();
            return std::ranges::any_of(changes, [](const auto& e) { return e.connected; });
          },
          60s)) {
    return fail(__LINE__);
  }
  {
    auto pool = rt::test_support::block_on(session.executor(), tessarin_data::db::open());
    if (!pool) return fail(__LINE__);
    auto set = rt::test_support::block_on(
        session.executor(), pool->run([&](SQLite::Database& db) -> base::Result<void> {
          // Covers peer00 to peer19, the chats of both cases, before the first send is posted.
          for (int n = 0; n < kChats; ++n) {
            SQLite::Statement mode(db,
                                   "INSERT OR REPLACE INTO chat_encryption (account, chat_id,"
                                   " mode) VALUES (?1, ?2, 'plaintext')");
            mode.bind(1, std::string(kAccount));
            mode.bind(2, peer(n));
            mode.exec();
          }
          return base::ok();
        }));
    if (!set) return fail(__LINE__);
  }

  std::printf("%zu sends per case\n", count);
  for (int round = 0; round < rounds; ++round) {
    for (int chats : {1, kChats}) {
      // Round 1 with 20 chats gives "r1c20". Rows of earlier cases stay in the table, so each case
      // needs a tag of its own to be counted separately.
      const std::string tag = fmt::format("r{}c{}", round, chats);
      auto batch = commands(tag, count, chats);

      std::vector<xmpp::Element> stanzas;
      // The same texts and peers under ids such as "bare-r0c1-00000"; as the id is part of the
      // text, each body is five bytes longer than the session's. They are built outside the timed
      // stretch, whereas the session builds its stanzas within it.
      for (const auto& send : commands("bare-" + tag, count, chats)) {
        auto stanza = tessarin_proto::engine::outbound::build_send_message(
            send, std::string(kBareAccount), {});
        if (!stanza) return fail(__LINE__);
        stanzas.push_back(std::move(*stanza));
      }
      std::fprintf(stderr, "%s: client library\n", tag.c_str());
      const double bare_seconds = bare_round(std::move(stanzas));
      std::fprintf(stderr, "%s: session\n", tag.c_str());
      if (bare_seconds < 0) return fail(__LINE__);

      // Has to come before the first SendMessage, and stays outside the measured time.
      if (!store_rows(session.executor(), batch)) return fail(__LINE__);
      // Every row confirmed publishes its receipt; the waiter counts them on the bus.
      auto seen = std::make_shared<std::size_t>(0);
      // The predicate shares ownership of the counter, so any copy of it adds to the same number
      // and the counter lives as long as it is needed.
      auto all_confirmed = tessarin_proto::events::await_event(
          session.bus(),
          [seen, prefix = tag + "-", count](const tessarin_proto::events::AppEvent& event) {
            const auto* receipt = event.get_if<tessarin_proto::events::MessageReceiptUpdated>();
            // Adds one per receipt event, not per distinct message, which is why the rows are
            // counted in the database afterwards.
            if (receipt && receipt->update.message_id.starts_with(prefix)) ++*seen;
            return *seen >= count;
          },
          600s);
      const Clock::time_point start = Clock::now();
      // Posts the whole batch without looking at replies; completion is observed through the
      // receipts alone. The commands are moved out, so the batch must not be read after this.
      for (auto& send : batch) session.post(messages::SendMessage{std::move(send)});
      // The outer limit is a minute longer than the waiter's own 600 s, so the waiter gives up
      // first and its result can be checked below.
      auto done = rt::test_support::block_on(session.executor(), std::move(all_confirmed), 660s);
      const double session_seconds = seconds_since(start);
      if (!done || !*done) return fail(__LINE__);
      // Queried after the clock has stopped, so the check costs the session nothing.
      const std::int64_t rows = confirmed(session.executor(), tag);
      if (rows != static_cast<std::int64_t>(count)) {
        std::fprintf(stderr, "%lld of %zu rows confirmed\n", static_cast<long long>(rows), count);
        return 1;
      }
      // The ratio is session time over library time: 0.5 s against 0.25 s for 1000 sends prints
      // 2000 and 4000 sends/s and 2.00, so higher means more overhead in the session.
      std::printf(
          "round %d, %d chat(s): session %.0f sends/s (%.3f s); client library alone %.0f "
          "sends/s (%.3f s); session / library time %.2f\n",
          round, chats, count / session_seconds, session_seconds, count / bare_seconds,
          bare_seconds, session_seconds / bare_seconds);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as it is printed, in step with the progress lines on
  // standard error, even when the output goes to a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Warnings and errors (and what TESSARIN_LOG asks for) on standard error.
  base::log::Builder logging;
  base::log::configure_tessarin_logging(logging);
  base::log::install(logging.build());
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  // Text that is not a number gives 0 rounds: run() then does the whole set-up, prints the heading
  // and returns 0 without measuring.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  return run(count, rounds);
}
