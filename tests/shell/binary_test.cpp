// The application binary as a user starts it, each run on a private session bus of its own:
// which run mode wins, and the hand-off of a start-up link to an instance that already runs.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/dbus/service_thread.hpp"
#include "fixtures/process/process.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/dbus/bus.hpp"

namespace {
namespace binary_test {

using namespace std::chrono_literals;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::XdgDirs;
using tessarin_data::dbus::Connection;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::Value;
using tessarin_test::dbus::PrivateBus;
using tessarin_test::dbus::ServiceThread;
namespace process = tessarin_test::process;

constexpr char kAppName[] = "vuzedid-tessarin.vuzedid-tessarin";
constexpr char kAppPath[] = "/vuzedid_tessarin/vuzedid_tessarin";
constexpr char kJoinUri[] = "xmpp:room@conference.localhost?join";
// Limits for failing a test that would otherwise hang; never a measure of speed.
constexpr auto kRunLimit = 120s;

// One Open call as a stand-in instance received it.
struct OpenCall {
  // Kept beside the values so that a test can check the exact D-Bus types as well.
  std::string signature;
  std::vector<Value> args;
};

// A stand-in for a running instance: owns the application's name and answers Open.
class StandInInstance {
 public:
  // With accept false each Open is still recorded but answered with an error, which lets a test
  // tell a refused hand-off from one never tried.
  explicit StandInInstance(bool accept) {
    auto service = ServiceThread::start(kAppName, [this, accept](Connection& c, const Message& m) {
      if (m.member() != "Open") return;
      {
        // Recorded before the answer goes out, so a caller that has its reply is already in
        // calls(). The inner block releases the lock before replying.
        std::lock_guard lock(mutex_);
        calls_.push_back({m.signature(), m.args().value_or(std::vector<Value>{})});
      }
      if (accept) {
        tessarin_test::dbus::reply(c, m);
      } else {
        tessarin_test::dbus::reply_error(c, m, "org.freedesktop.DBus.Error.Failed", "busy");
      }
    });
    EXPECT_TRUE(service) << service.error().to_string();
    if (service) service_ = std::move(*service);
  }

  std::vector<OpenCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<OpenCall> calls_;
  // Declared last and so destroyed first, while the mutex and the list its handler uses still
  // exist.
  std::unique_ptr<ServiceThread> service_;
};

// A monitor of every message on the bus, read after the fact.
class BusMonitor {
 public:
  // Has to be built before the process under test starts, as it sees only later traffic. Once
  // BecomeMonitor succeeds, the connection can only receive.
  BusMonitor() {
    auto connection = Connection::session();
    EXPECT_TRUE(connection);
    if (!connection) return;
    auto call = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    // An empty list of match rules asks for all messages; the flags argument must be 0.
    EXPECT_TRUE(call && call->append({Value::string_array({}), std::uint32_t{0}}));
    auto done = connection->call(*call, 20s);
    EXPECT_TRUE(done) << done.error().to_string();
    connection_.emplace(std::move(*connection));
  }

  // The method calls seen so far, as "member" or "member(first text argument)".
  std::vector<std::string> calls() {
    // Takes messages off the connection until 200 ms pass without one or receiving fails. A second
    // call therefore returns only what came after the first.
    std::vector<std::string> seen;
    while (connection_) {
      auto message = connection_->receive(200ms);
      if (!message || !*message) break;
      if ((*message)->kind() != Message::Kind::MethodCall) continue;
      std::string entry = (*message)->member();
      auto args = (*message)->args();
      // A first argument that is not text is left out: NameHasOwner appears with the name in
      // brackets, while Open, whose first argument is an array, appears as plain "Open".
      if (args && !args->empty() && (*args)[0].get_if<std::string>()) {
        entry += "(" + *(*args)[0].get_if<std::string>() + ")";
      }
      seen.push_back(std::move(entry));
    }
    return seen;
  }

 private:
  std::optional<Connection> connection_;
};

// Gives each test its own bus, directories and environment, then starts the real binary with its
// output in a log file per run name. Tests judge a run by its exit status, its log and the bus
// traffic.
class ShellBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    bus_ = std::move(*bus);
    std::filesystem::create_directories(dirs_ / "runtime");
    // The XDG base directory rules require a runtime directory that only its owner can access.
    std::filesystem::permissions(dirs_ / "runtime", std::filesystem::perms::owner_all);
    // The unset variables could otherwise leak in from the shell that runs the tests and choose a
    // run mode or supply an account.
    env_.set("XDG_RUNTIME_DIR", (dirs_ / "runtime").string())
        .set("HOME", dirs_.path().string())
        .set("QT_QPA_PLATFORM", "offscreen")
        .set("QT_QUICK_BACKEND", "software")
        .set("TESSARIN_SHARE_DIR", TESSARIN_TEST_SOURCE_DIR)
        .unset("TESSARIN_PUSH_WAKE")
        .unset("TESSARIN_SMOKE")
        .unset("TESSARIN_MIGRATE_TEST")
        .unset("SMOKE_JID")
        .unset("SMOKE_PW");
  }

  std::filesystem::path log_file(const std::string& name) const { return dirs_ / (name + ".log"); }

  // Returns without waiting, so the caller has to stop or reap the process. A failed spawn is
  // reported as a test failure and gives -1.
  pid_t start(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{TESSARIN_TEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = process::spawn(argv, log_file(name));
    EXPECT_TRUE(pid) << pid.error().to_string();
    return pid.value_or(-1);
  }

  // Runs the binary to its end; its wait status.
  std::optional<int> run(const std::vector<std::string>& args, const std::string& name) {
    const pid_t pid = start(args, name);
    std::optional<int> status;
    // The predicate stores the status as it polls, so an empty status afterwards means the limit
    // passed; the process is then stopped and the caller gets nullopt.
    process::wait_for(kRunLimit, [&] { return (status = process::reap(pid)).has_value(); });
    if (!status) process::stop(pid, 5s);
    return status;
  }

  std::string log(const std::string& name) const { return process::read_text_file(log_file(name)); }

  bool log_shows(const std::string& name, const std::string& text) const {
    // Rereads the whole log on each poll, so text written before the call counts too.
    return process::wait_for(kRunLimit, [&] { return log(name).find(text) != std::string::npos; });
  }

  // Waits until the QML side of an instance owns the application's name.
  bool instance_serves() {
    auto connection = Connection::session();
    if (!connection) return false;
    // A failed query counts as not owned yet and is tried again until the limit.
    return process::wait_for(kRunLimit, [&] {
      auto owned = tessarin_data::dbus::name_has_owner(*connection, kAppName, 20s);
      return owned && *owned;
    });
  }

  // Members are destroyed in reverse order: the bus goes first, then the environment, and the
  // directories last.
  XdgDirs dirs_;
  ScopedEnv env_;
  std::unique_ptr<PrivateBus> bus_;
};

// Gives -1 for a run that timed out or was ended by a signal, so neither can pass for a real exit
// code. A normal exit with 2 gives 2.
int exit_code(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// An empty value still counts as set: the first run exits 0 without a word from the self-test. The
// second value is ignored, so the self-test runs and exits 2 for want of an account.
TEST_F(ShellBinary, PushWakeWinsWhenSetToUtf8AndIsIgnoredOtherwise) {
  env_.set("TESSARIN_SMOKE", "1");
  // The helper program is not installed here, so the wake ends the process at once, before the
  // self-test could run.
  env_.set("TESSARIN_PUSH_WAKE", "");
  EXPECT_EQ(exit_code(run({}, "wake")), 0) << log("wake");
  EXPECT_EQ(log("wake").find("smoketest"), std::string::npos) << log("wake");

  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  env_.set("TESSARIN_PUSH_WAKE", "\xff\xfe");
  EXPECT_EQ(exit_code(run({}, "not-utf8")), 2) << log("not-utf8");
  EXPECT_NE(log("not-utf8").find("smoketest: set SMOKE_JID and SMOKE_PW"), std::string::npos);
}

// Both variables are set but empty, so presence alone selects the mode. Exit code 2 comes from the
// self-test missing its account.
TEST_F(ShellBinary, SelfTestWinsOverTheMigrationTest) {
  env_.set("TESSARIN_SMOKE", "").set("TESSARIN_MIGRATE_TEST", "");
  EXPECT_EQ(exit_code(run({}, "smoke")), 2);
  EXPECT_NE(log("smoke").find("smoketest: set SMOKE_JID and SMOKE_PW"), std::string::npos)
      << log("smoke");
  EXPECT_EQ(log("smoke").find("[MIGRATE]"), std::string::npos);
}

TEST_F(ShellBinary, WithoutARunningInstanceTheLinkStartsThisOne) {
  BusMonitor monitor;
  const pid_t pid = start({"--verbose", kJoinUri}, "alone");
  // The closing newline makes the match cover the link to its end, so a longer link would not
  // pass.
  ASSERT_TRUE(log_shows("alone", std::string("open ") + kJoinUri + "\n")) << log("alone");
  process::stop(pid, 10s);
  std::vector<std::string> calls = monitor.calls();
  // Exactly one ownership query and no Open: the binary asks whether an instance exists and,
  // finding none, sends nothing.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("NameHasOwner(") + kAppName + ")"),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Open"), 0);
}

TEST_F(ShellBinary, AnAcceptingInstanceTakesTheLinkBeforeTheSelfTest) {
  StandInInstance instance(/*accept=*/true);
  env_.set("TESSARIN_SMOKE", "1");
  EXPECT_EQ(exit_code(run({kJoinUri}, "handed")), 0) << log("handed");
  EXPECT_EQ(log("handed").find("smoketest"), std::string::npos);
  // The run has ended by now, so no further call can arrive while the list is checked.
  const std::vector<OpenCall> calls = instance.calls();
  ASSERT_EQ(calls.size(), 1u);
  // An array of strings for the links, then a dictionary from string to variant, which is expected
  // to be empty.
  EXPECT_EQ(calls[0].signature, "asa{sv}");
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0], Value::string_array({kJoinUri}));
  EXPECT_EQ(calls[0].args[1], Value::string_dict({}));
}

TEST_F(ShellBinary, ARefusingInstanceOrNoBusLeavesTheLinkToThisOne) {
  {
    StandInInstance instance(/*accept=*/false);
    const pid_t pid = start({kJoinUri}, "refused");
    EXPECT_TRUE(log_shows("refused", std::string("open ") + kJoinUri + "\n")) << log("refused");
    process::stop(pid, 10s);
    // One call shows that the link was offered and refused, and that the binary did not try again.
    EXPECT_EQ(instance.calls().size(), 1u);
  }
  // No socket exists at this path, so connecting to the session bus fails.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dirs_ / "no-bus").string());
  const pid_t pid = start({kJoinUri}, "no-bus");
  EXPECT_TRUE(log_shows("no-bus", std::string("open ") + kJoinUri + "\n")) << log("no-bus");
  process::stop(pid, 10s);
}

TEST_F(ShellBinary, TheNormalStartEndsWithStatusZeroWhenQmlQuits) {
  // A main file of its own that quits at once, in a data directory of its own.
  const auto share = dirs_ / "share";
  // The timer fires after 1 ms, once the event loop runs, so quitting goes through the normal
  // shutdown.
  tessarin_core::test_support::write_text(share / "qml" / "vuzedid-tessarin.qml",
                                          "import QtQuick 2.15\nItem { Timer { running: true; "
                                          "interval: 1; onTriggered: Qt.quit() } }\n");
  env_.set("TESSARIN_SHARE_DIR", share.string());
  EXPECT_EQ(exit_code(run({}, "quit")), 0) << log("quit");
}

TEST_F(ShellBinary, TheRunningInstanceOpensTheExactLink) {
  const pid_t first = start({}, "first");
  ASSERT_TRUE(instance_serves()) << log("first");
  // The escapes %40 and %20 must reach the first instance undecoded, which the exact log match
  // below checks.
  const std::string uri = "tessarin://notifications.tessarin.quarrystone/chat/a%40b?x=%20y";
  EXPECT_EQ(exit_code(run({uri}, "second")), 0) << log("second");
  EXPECT_TRUE(log_shows("first", "open " + uri + "\n")) << log("first");
  // The second process must only hand the link over, not open it as well.
  EXPECT_EQ(log("second").find("open "), std::string::npos);
  process::stop(first, 10s);
}

// Records a posted notification in the running instance's database, as the notification
// transport does; true once the row is in (the instance creates the table at start-up).
bool record_notification(std::int64_t id, const std::string& chat, const std::string& message) {
  // The path is worked out in the test process, so it must see the same environment as the
  // instance.
  const auto file = tessarin_core::paths::data_dir() / "tessarin.db";
  return process::wait_for(kRunLimit, [&] {
    try {
      // Without the create flag a missing file throws instead of leaving an empty database in the
      // instance's place; the catch turns that into another try.
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
      // Waits up to 5 seconds for a lock the running instance may hold.
      db.setBusyTimeout(5000);
      SQLite::Statement insert(
          db,
          "INSERT INTO sailfish_notifications (notification_id, chat_id, message_id) "
          "VALUES (?, ?, ?)");
      insert.bind(1, id);
      insert.bind(2, chat);
      insert.bind(3, message);
      return insert.exec() == 1;
    } catch (const SQLite::Exception&) {
      return false;
    }
  });
}

// One call and whether it should be taken, meaning answered without an error.
struct ActionCase {
  std::string member;
  std::vector<Value> args;
  bool taken;
};

TEST_F(ShellBinary, NotificationActionsNeedARecordedNotification) {
  const pid_t pid = start({}, "actions");
  ASSERT_TRUE(instance_serves()) << log("actions");
  ASSERT_TRUE(record_notification(7, "bob@localhost", "m-1"));
  const std::string bob = "tessarin://notifications.tessarin.quarrystone/chat/bob%40localhost";
  const std::string eve = "tessarin://notifications.tessarin.quarrystone/chat/eve%40localhost";
  // The only row is bob with m-1. Replies need both to match, so m-2 and eve are refused, as are a
  // route of another form and a missing message id. Marking as read needs only the chat, and
  // opening needs no row: eve is taken there. The second reply shows that the first did not use up
  // the row.
  const ActionCase cases[] = {
      {"replyToNotification", {"route", bob, "messageId", "m-1"}, true},
      {"replyToNotification", {"route", bob, "messageId", "m-1", "hello"}, true},
      {"replyToNotification", {"route", bob, "messageId", "m-2", "forged"}, false},
      {"replyToNotification", {"route", eve, "messageId", "m-1", "forged"}, false},
      {"replyToNotification", {"route", "xmpp:bob@localhost", "messageId", "m-1"}, false},
      {"replyToNotification", {"route", bob}, false},
      {"markNotificationRead", {"route", bob}, true},
      {"markNotificationRead", {"route", eve}, false},
      {"markNotificationRead", {"route", bob + "/x"}, false},
      {"openNotification", {"route", eve}, true},
  };
  auto connection = Connection::session();
  ASSERT_TRUE(connection);
  tessarin_data::dbus::Proxy actions(*connection, kAppName, "/vuzedid_tessarin/notifications",
                                     "vuzedid_tessarin.vuzedid_tessarin", 60s);
  for (const ActionCase& c : cases) {
    auto answer = actions.call(c.member, c.args);
    // The failure text reads the route from args[1], so each case needs text in that place.
    EXPECT_EQ(answer.has_value(), c.taken)
        << c.member << " " << *c.args[1].get_if<std::string>() << " " << c.args.size();
  }
  // An answer alone does not show that the link was opened; the log line does.
  EXPECT_TRUE(log_shows("actions", "open " + eve + "\n")) << log("actions");
  process::stop(pid, 10s);
}

}  // namespace binary_test
}  // namespace
