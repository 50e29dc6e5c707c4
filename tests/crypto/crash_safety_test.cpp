// The store's write-back against processes that die or hold the lock: a child SIGKILLed at
// random points of 300-device batches leaves every session advanced or none, and the lock
// free; a holder of the lock in another process keeps an encryption waiting until it lets go.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "rt/task.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace {
namespace crash_safety_test {

using namespace tessarin_crypto::omemo;
using session::SignalProtocol;

constexpr const char* kMe = "me@example.org";
constexpr const char* kChildVariable = "TESSARIN_OMEMO_CRASH_CHILD";
constexpr std::uint32_t kDevices = 300;

std::vector<session::EncryptTarget> crash_targets() {
  std::vector<session::EncryptTarget> targets;
  for (std::uint32_t d = 1; d <= kDevices; ++d)
    targets.push_back({"peer" + std::to_string(d) + "@x", d});
  return targets;
}

// A child process with its standard output on a pipe.
struct CrashChild {
  pid_t pid = -1;
  FILE* out = nullptr;
  FILE* in = nullptr;

  static CrashChild start(const std::vector<std::string>& argv, bool child_mode) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    CrashChild child;
    child.pid = fork();
    if (child.pid == 0) {
      dup2(down[0], 0);
      dup2(up[1], 1);
      if (child_mode) setenv(kChildVariable, "1", 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(down[0]);
    close(up[1]);
    child.in = fdopen(down[1], "w");
    child.out = fdopen(up[0], "r");
    return child;
  }
  // The next line that starts with `prefix`; empty at the end of output.
  std::string line_starting(std::string_view prefix) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out) != nullptr) {
      std::string line(buffer);
      if (line.starts_with(prefix)) return line;
    }
    return {};
  }
  void finish() {
    if (in) fclose(in);
    if (out) fclose(out);
    in = out = nullptr;
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
  }
};

class CrashSafetyTest : public tessarin_data::db::test_support::DatabaseTest {
 protected:
  store::SignalStore me() {
    return store::SignalStore(pool(), kMe, std::string(device::kLegacyNs));
  }

  // Our identity and a session with each of 300 devices, written in one flush.
  void make_sessions() {
    auto protocol = SignalProtocol::create();
    ASSERT_TRUE(protocol);
    auto own = protocol->generate_identity(false, 1);
    ASSERT_TRUE(own);
    auto s = me();
    ASSERT_TRUE(block(session::persist_generated_identity(s, *own)));
    auto sync = block(SignalProtocol::load_sync_store(s));
    ASSERT_TRUE(sync);
    for (const auto& [contact, device] : crash_targets()) {
      auto remote = protocol->generate_identity(false, 1);
      ASSERT_TRUE(remote);
      device::OmemoBundle bundle{remote->identity_public,
                                 remote->signed_prekey_public,
                                 remote->signed_prekey_signature,
                                 {{remote->prekeys[0].id, remote->prekeys[0].public_key}},
                                 device,
                                 remote->signed_prekey_id};
      ASSERT_TRUE(protocol->build_session_inner(false, *sync, contact, bundle));
    }
    ASSERT_TRUE(block(session::flush_sync_store(s, *sync)));
  }

  // The sending-chain index of every stored session.
  std::multiset<std::uint32_t> chain_indices() {
    auto protocol = SignalProtocol::create();
    auto s = me();
    auto sync = block(SignalProtocol::load_sync_store(s));
    if (!protocol || !sync) throw std::runtime_error("load failed");
    std::multiset<std::uint32_t> out;
    for (const auto& [key, record] : sync->sessions) {
      auto state = protocol->sender_chain_state(record.view());
      if (!state || !*state) throw std::runtime_error("unreadable session");
      out.insert((*state)->first);
    }
    return out;
  }

  std::filesystem::path lock_path() {
    return tessarin_core::paths::cache_dir() /
           tessarin_core::notify_seen::omemo_store_lock_filename(kMe, device::kLegacyNs);
  }
};

// Runs in the child only: batch after batch, each announced when its write-back is done.
TEST(CrashChild, EncryptBatches) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "child mode only";
  rt::Arbiter loop("crash-child");
  auto pool = rt::test_support::block_on(loop.executor(), tessarin_data::db::open_uncached());
  ASSERT_TRUE(pool);
  store::SignalStore s(*pool, kMe, std::string(device::kLegacyNs));
  for (int n = 0;; ++n) {
    auto batch = rt::test_support::block_on(
        loop.executor(),
        SignalProtocol::encrypt_batch(s, crash_targets(), session::Bytes(32, 7), false),
        std::chrono::minutes(5));
    ASSERT_TRUE(batch);
    printf("batch %d\n", n);
    fflush(stdout);
  }
}

TEST_F(CrashSafetyTest, KilledBatchesAdvanceAllSessionsOrNone) {
  make_sessions();
  auto first = chain_indices();
  ASSERT_EQ(first.size(), kDevices);
  ASSERT_EQ(first.count(*first.begin()), kDevices);
  std::uint32_t last = *first.begin();
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child =
        CrashChild::start({"/proc/self/exe", "--gtest_filter=CrashChild.EncryptBatches"}, true);
    // A batch or two complete, then the kill lands at a random point of the next one (the
    // pause only picks the point; nothing waits on it for ordering).
    const int batches = std::uniform_int_distribution<int>(1, 2)(random);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < batches; ++i) ASSERT_FALSE(child.line_starting("batch ").empty());
    const auto per_batch = (std::chrono::steady_clock::now() - started) / batches;
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(per_batch) *
                       std::uniform_real_distribution<double>(0, 1.2)(random);
    std::this_thread::sleep_for(pause);
    kill(child.pid, SIGKILL);
    child.finish();

    auto indices = chain_indices();
    ASSERT_EQ(indices.size(), kDevices);
    EXPECT_EQ(indices.count(*indices.begin()), kDevices) << "sessions advanced apart";
    EXPECT_GE(*indices.begin(), last + static_cast<std::uint32_t>(batches));
    last = *indices.begin();
    auto lock = tessarin_core::runtime_fs::FileLock::try_acquire_blocking(lock_path());
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->has_value()) << "the lock outlived its process";
  }
}

rt::Task<void> crash_batch_into(store::SignalStore s, std::promise<bool>* done) {
  auto batch =
      co_await SignalProtocol::encrypt_batch(s, crash_targets(), session::Bytes(32, 1), false);
  done->set_value(batch.has_value());
}

// Whether the kernel lists a blocked lock request on the file with this inode.
bool lock_waiter_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && (line + " ").find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(CrashSafetyTest, AnotherProcessHoldingTheLockKeepsEncryptionWaiting) {
  make_sessions();
  std::filesystem::create_directories(lock_path().parent_path());
  auto holder =
      CrashChild::start({"flock", lock_path().string(), "-c", "echo locked; read line"}, false);
  ASSERT_EQ(holder.line_starting("locked"), "locked\n");
  struct stat st {};
  ASSERT_EQ(stat(lock_path().c_str(), &st), 0);

  std::promise<bool> done;
  auto finished = done.get_future();
  rt::spawn_detached(loop_.executor(), crash_batch_into(me(), &done));
  // The kernel's list of blocked requests proves the encryption is waiting for the lock.
  bool waiting = false;
  for (int i = 0; i < 3000 && !(waiting = lock_waiter_on(st.st_ino)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fputs("go\n", holder.in);
  fflush(holder.in);
  holder.finish();
  ASSERT_EQ(finished.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  auto indices = chain_indices();
  EXPECT_EQ(indices.count(1), kDevices);
}

}  // namespace crash_safety_test
}  // namespace
