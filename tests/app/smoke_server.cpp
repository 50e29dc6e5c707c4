// The self-test's surroundings, for scripts/smoke and its test:
//
//   smoke_server serve PASSWORD USER...   starts the fixture Prosody with these accounts, prints
//                                         "address=", "port=" (STARTTLS), "domain=" and "ca="
//                                         lines, and stops the server on SIGTERM or SIGINT
//   smoke_server plaintext ACCOUNT PEER   in the database of the data directory (created when
//                                         missing), the chat with PEER is sent in plaintext, as
//                                         a user choosing it would have set

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "fixtures/prosody/prosody.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db.hpp"

namespace {

int serve(int argc, char** argv) {
  if (argc < 4) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto server = tessarin_test::Prosody::start();
  if (!server) {
    std::fprintf(stderr, "smoke_server: %s\n", server.error().to_string().c_str());
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    if (auto registered = server->register_account(argv[i], argv[2]); !registered) {
      std::fprintf(stderr, "smoke_server: %s\n", registered.error().to_string().c_str());
      return 1;
    }
  }
  std::printf("address=%s\nport=%u\ndomain=%s\nca=%s\n", std::string(server->address()).c_str(),
              static_cast<unsigned>(server->ports().c2s), std::string(server->domain()).c_str(),
              server->ca_file().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int plaintext(int argc, char** argv) {
  if (argc != 4) return 2;
  rt::Arbiter loop("smoke-db");
  auto opening = tessarin_data::db::open();
  auto pool = rt::test_support::block_on(loop.executor(), std::move(opening));
  if (!pool) {
    std::fprintf(stderr, "smoke_server: %s\n", pool.error().to_string().c_str());
    return 1;
  }
  const std::string account = argv[2];
  const std::string peer = argv[3];
  auto writing = pool->run([&](SQLite::Database& db) -> base::Result<void> {
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) "
                             "VALUES (?1, ?2, 'plaintext')");
    insert.bind(1, account);
    insert.bind(2, peer);
    insert.exec();
    return base::ok();
  });
  auto written = rt::test_support::block_on(loop.executor(), std::move(writing));
  if (!written) {
    std::fprintf(stderr, "smoke_server: %s\n", written.error().to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc, argv);
  if (mode == "plaintext") return plaintext(argc, argv);
  std::fputs("usage: smoke_server serve PASSWORD USER... | plaintext ACCOUNT PEER\n", stderr);
  return 2;
}
