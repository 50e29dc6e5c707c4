/*
 * Checks how sightings of messages and attention alerts are remembered in one JSON file of keys
 * and times, and how named lock files are shared. The first tests feed fixed clocks and literal
 * keys to functions that need no store. The SeenStoreTest cases point the cache at a temporary
 * directory and work on real files, running coroutines to their end on the fixture's arbiter. Two
 * of them fork a Child, which must be told to start, asked for its result and then told to end, in
 * that order.
 */
#include "tessarin_core/notify_seen.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace ns = tessarin_core::notify_seen;
using ns::MessageKeyFields;
using ns::SeenMap;
using rt::test_support::block_on;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppMessage;
using tessarin_core::runtime_fs::FileLock;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {
namespace notify_seen_test {

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Whole seconds since the Unix epoch. Stored times are compared with it to within 5 seconds, since
// the clock may tick between the call under test and the check.
std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Empty ids stay empty strings, while an empty sender leaves sender_id unset, so a test can ask
// for a message without a sender.
XmppMessage message(std::string chat, std::string stanza_id, std::string origin_id,
                    std::string sender, std::string text) {
  XmppMessage m{.chat_id = ChatId::from_str(chat).value()};
  m.stanza_id = std::move(stanza_id);
  m.origin_id = std::move(origin_id);
  if (!sender.empty()) m.sender_id = MessageSender::from_str(sender).value();
  m.text = std::move(text);
  return m;
}

// A child process that runs `body` once the parent lets it go, and reports one byte back.
class Child {
 public:
  // The child never leaves this constructor: it blocks on the first byte, runs the body, reports,
  // blocks again and exits. Only the thread that called fork exists in the child, so the bodies
  // below use plain blocking calls and no executor.
  template <class F>
  explicit Child(F body) {
    // Both pipes must exist before the fork, as the two processes talk through the descriptors
    // they then share.
    if (pipe(go_) != 0 || pipe(done_) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      char c;
      (void)!read(go_[0], &c, 1);
      c = body();
      (void)!write(done_[1], &c, 1);
      (void)!read(go_[0], &c, 1);  // waits for the parent's second byte, or its end
      // Ends without destructors or exit handlers, so the child's copies of the fixture and of the
      // test framework do no cleanup. The kernel closes its descriptors, which is what frees a
      // lock the body left held.
      _exit(0);
    }
  }
  ~Child() {
    for (int fd : {go_[0], go_[1], done_[0], done_[1]}) close(fd);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Lets the child run its body (first call) or end (second call).
  void go() { (void)!write(go_[1], "g", 1); }
  // The byte the body gave.
  char result() {
    // Blocks until the body has returned, so a caller that has the byte knows the child's work is
    // done.
    char c = 0;
    (void)!read(done_[0], &c, 1);
    return c;
  }

 private:
  // go_ carries bytes from parent to child and done_ carries the answer back. In each pair index 0
  // is the reading end and 1 the writing end.
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Gives each test its own cache directory, so no sighting or lock carries over from one test to
// another.
struct SeenStoreTest : ::testing::Test {
  TempDir dir;
  ScopedEnv env;
  std::filesystem::path cache;
  rt::Arbiter arbiter{"caller"};
  SeenStoreTest() {
    // The path functions read the environment at each call, so setting the variable here is
    // enough, and a forked child inherits it.
    env.set("XDG_CACHE_HOME", dir.path().string());
    cache = dir / "vuzedid-tessarin";
  }
  // Blocks the test thread until the task has finished, so the tests can treat coroutines like
  // ordinary calls.
  template <class T>
  T run(rt::Task<T> task) {
    return block_on(arbiter.executor(), std::move(task));
  }
  // Parses the file directly and not through read_seen_map, which makes it an independent check of
  // what was written. Content that is not valid JSON makes it throw.
  SeenMap stored() {
    SeenMap map;
    auto json = nlohmann::json::parse(read_text(ns::store_path()));
    for (const auto& [k, v] : json.items()) map[k] = v.get<std::uint64_t>();
    return map;
  }
};

TEST(LockNames, PrefixAndHash) {
  // An empty key has an empty prefix, hence the two dashes in a row.
  EXPECT_EQ(ns::decrypt_lock_filename(""), std::string("decrypt--") + kEmptySha256 + ".lock");
  auto name = ns::decrypt_lock_filename("alice@example.org/\xC3\xA9-x:y z");
  // The key has 25 characters; the 24 kept ones end with the space, so the z is cut off. Dots and
  // dashes become "_" here too, unlike in sanitize_file_name.
  EXPECT_TRUE(name.starts_with("decrypt-alice_example_org___x_y_-")) << name;
  EXPECT_TRUE(name.ends_with(".lock"));
  // 8 for "decrypt-", 24 for the prefix, 1 for the dash, 64 hex digits and 5 for ".lock" make 102.
  EXPECT_EQ(name.size(), std::string("decrypt-").size() + 24 + 1 + 64 + 5);

  // Only the first 24 characters make the prefix; the hash covers the whole key.
  const std::string base(24, 'k');
  auto a = ns::decrypt_lock_filename(base + "a");
  auto b = ns::decrypt_lock_filename(base + "b");
  EXPECT_EQ(a.substr(0, 8 + 24 + 1), "decrypt-" + base + "-");
  EXPECT_EQ(b.substr(0, 8 + 24 + 1), "decrypt-" + base + "-");
  EXPECT_NE(a, b);

  // Two-byte characters give one "_" each and count as one character.
  EXPECT_TRUE(ns::decrypt_lock_filename(std::string(30, 'x').replace(0, 1, "\xC3\xA9"))
                  .starts_with("decrypt-_" + std::string(23, 'x') + "-"));

  auto v2 = ns::omemo_store_lock_filename("bob@example.org", "urn:xmpp:omemo:2");
  auto legacy = ns::omemo_store_lock_filename("bob@example.org", "eu.siacs.conversations.axolotl");
  EXPECT_TRUE(v2.starts_with("omemo-store-bob_example_org-"));
  // 12 characters of "omemo-store-", 15 of the account and the dash make 28. The namespace shows
  // only in the hash, so the names part after that point.
  EXPECT_EQ(v2.substr(0, 28), legacy.substr(0, 28));
  EXPECT_NE(v2, legacy);
  // SHA-256 of "a", a zero byte, "b".
  EXPECT_EQ(ns::omemo_store_lock_filename("a", "b"),
            "omemo-store-a-59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138.lock");
}

TEST(MessageKeys, IdsThenContentDigest) {
  // The stanza id wins over the origin id when both are there.
  EXPECT_EQ(ns::message_key({"a@b", "s1", "o1", "c@d", "hi"}), "a@b s1");
  // An empty stanza id counts as missing.
  EXPECT_EQ(ns::message_key({"a@b", "", "o1", "c@d", "hi"}), "a@b o1");

  // With neither id the key falls back to a digest, written as 64 hex digits.
  auto key = ns::message_key({"a@b", "", "", "c@d", "hi"});
  EXPECT_TRUE(key.starts_with("a@b content:"));
  EXPECT_EQ(key.size(), std::string("a@b content:").size() + 64);
  // Surrounding white space of the text does not count; the sender does.
  EXPECT_EQ(ns::message_key({"a@b", "", "", "c@d", " \n hi\t"}), key);
  // The same text from two senders in one chat must give two keys, or the second message would
  // pass for a repeat.
  EXPECT_NE(ns::message_key({"a@b", "", "", "e@f", "hi"}), key);
  EXPECT_NE(ns::message_key({"a@b", "", "", std::nullopt, "hi"}), key);
  // No sender hashes as an empty field, with its zero length.
  EXPECT_EQ(ns::message_key({"a@b", "", "", std::nullopt, "hi"}),
            ns::message_key({"a@b", "", "", "", "hi"}));
  // Length prefixes keep field boundaries apart.
  EXPECT_NE(ns::message_key({"a@b", "", "", "x", "yz"}),
            ns::message_key({"a@b", "", "", "xy", "z"}));
}

// The overload for a record must give the same key as the one for plain fields, since code using
// either one meets in the same store.
TEST(MessageKeys, FromTheMessageRecord) {
  EXPECT_EQ(ns::message_key(message("room@muc.x", "s1", "o1", "room@muc.x/nick", "hi")),
            "room@muc.x s1");
  EXPECT_EQ(ns::message_key(message("a@b", "", "o1", "", "hi")), "a@b o1");
  // Without ids: the chat id's text, the sender's stored text (an occupant's full JID here)
  // and the trimmed text.
  EXPECT_EQ(ns::message_key(message("room@muc.x", "", "", "room@muc.x/nick", " hi\n")),
            ns::message_key({"room@muc.x", "", "", "room@muc.x/nick", "hi"}));
  // An unset sender_id has to arrive as no sender at all.
  EXPECT_EQ(ns::message_key(message("a@b", "", "", "", "hi")),
            ns::message_key({"a@b", "", "", std::nullopt, "hi"}));
  EXPECT_NE(ns::message_key(message("a@b", "", "", "c@d", "hi")),
            ns::message_key(message("a@b", "", "", "e@f", "hi")));
}

TEST(Prune, AgeLimitThenCount) {
  const std::uint64_t now = 1'000'000;
  // The age limit is 172800 seconds, which is 48 hours, and it is inclusive: an entry exactly that
  // old stays and one a second older goes. A time in the future is kept.
  SeenMap map{{"old", now - 172801}, {"edge", now - 172800}, {"future", now + 50}};
  ns::prune(map, now);
  EXPECT_EQ(map, (SeenMap{{"edge", now - 172800}, {"future", now + 50}}));

  SeenMap many;
  // The times run from now - 1000 to now - 500, far inside the age limit, so only the count limit
  // of 500 can remove anything. It takes the oldest, k0.
  for (std::uint64_t i = 0; i < 501; ++i) many["k" + std::to_string(i)] = now - 1000 + i;
  ns::prune(many, now);
  EXPECT_EQ(many.size(), 500u);
  EXPECT_FALSE(many.contains("k0"));
  EXPECT_TRUE(many.contains("k1"));
}

TEST(AttentionSlot, FreeAfterTheWindow) {
  const std::uint64_t now = 1'000'000;
  const auto key = ns::attention_slot_key("x@y");
  // The prefix keeps alert slots apart from message keys, which live in the same store.
  EXPECT_EQ(key, "xep-0224-alert:x@y");
  EXPECT_TRUE(ns::attention_slot_free({}, key, now));
  // The window is 600 seconds: at an age of 599 the slot is still taken, at 600 it is free. A key
  // that is not in the map is free as well.
  EXPECT_FALSE(ns::attention_slot_free({{key, now - 599}}, key, now));
  EXPECT_TRUE(ns::attention_slot_free({{key, now - 600}}, key, now));
  // Plain unsigned subtraction would wrap to a huge age here and free the slot.
  EXPECT_FALSE(ns::attention_slot_free({{key, now + 10}}, key, now));  // future: age 0
}

TEST_F(SeenStoreTest, CheckAndMark) {
  // True means the key was not known before; the call has then also recorded it.
  EXPECT_TRUE(ns::check_and_mark("chat m1"));  // no file yet
  EXPECT_FALSE(ns::check_and_mark("chat m1"));
  EXPECT_TRUE(ns::check_and_mark("chat m2"));
  auto map = stored();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_NEAR(static_cast<double>(map["chat m1"]), static_cast<double>(now_secs()), 5);
  const auto text = read_text(ns::store_path());
  // Parsing and dumping sorts members by name, so equality also fixes their order in the file.
  EXPECT_EQ(text, nlohmann::json::parse(text).dump());  // compact, no line end

  // A second sighting refreshes the stored time.
  write_text(ns::store_path(), R"({"chat m1": 5})");
  // A time of 5 is far beyond the 48 hours, yet the key still counts as seen: the lookup does not
  // apply the age limit.
  EXPECT_FALSE(ns::check_and_mark("chat m1"));
  EXPECT_GT(stored()["chat m1"], 5u);
}

TEST_F(SeenStoreTest, ForgottenKeysCountAsNewAgain) {
  EXPECT_TRUE(ns::check_and_mark("chat m1"));
  EXPECT_TRUE(ns::check_and_mark("chat m2"));
  const auto m = message("a@b", "", "", "c@d", "hi");
  EXPECT_TRUE(run(ns::first_sighting(m)));
  // Forgets a plain key, a digest key and one that was never stored; the last is simply passed
  // over.
  run(ns::forget_sightings({"chat m1", ns::message_key(m), "never marked"}));
  // Three keys were stored and two are gone, so only "chat m2" is left.
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(ns::check_and_mark("chat m1"));
  EXPECT_FALSE(ns::check_and_mark("chat m2"));
  EXPECT_TRUE(run(ns::first_sighting(m)));

  // A store that cannot be opened is only logged.
  std::filesystem::remove(ns::store_path());
  // A directory in the file's place makes opening fail whatever the user's permissions.
  std::filesystem::create_directory(ns::store_path());
  ns::forget({"chat m1"});
  EXPECT_TRUE(std::filesystem::is_directory(ns::store_path()));
}

TEST_F(SeenStoreTest, DamagedContentReadsAsEmpty) {
  // A negative, fractional or quoted time spoils the whole map, not just its own entry, and so
  // does text after the closing brace.
  for (std::string content :
       {"", "  \n", "[1,2]", R"({"a":-1})", R"({"a":1.5})", "{", "{} x", R"({"a":"1"})"}) {
    write_text(ns::store_path(), content);
    EXPECT_TRUE(ns::check_and_mark("k")) << content;
    // The exact text shows that the damaged content was replaced and not merged.
    EXPECT_EQ(read_text(ns::store_path()), R"({"k":)" + std::to_string(stored()["k"]) + "}")
        << content;
  }
  // A repeated member: the later one counts.
  write_text(ns::store_path(), R"({"a":1,"a":7})");
  auto lock = FileLock::acquire(ns::store_path(), LOCK_EX);
  ASSERT_TRUE(lock);
  // Both times are ancient, so this also shows that reading alone does not prune.
  EXPECT_EQ(ns::read_seen_map(*lock), (SeenMap{{"a", 7}}));
}

TEST_F(SeenStoreTest, StoreFailuresAnswerTrue) {
  write_text(ns::store_path(), "{\"k\":1,\"bad\":\"\xFF\"}");  // not UTF-8: a read error
  // The key is in the file, yet the answer is true: when the store fails, a message may be
  // announced twice but is not silently dropped.
  EXPECT_TRUE(ns::check_and_mark("k"));
  std::filesystem::remove(ns::store_path());
  std::filesystem::create_directory(ns::store_path());  // cannot be opened for writing
  EXPECT_TRUE(ns::check_and_mark("k"));
  // Nothing could be recorded, so a repeat is answered with true again.
  EXPECT_TRUE(ns::check_and_mark("k"));
}

TEST_F(SeenStoreTest, CapsTheStoreAt500) {
  SeenMap map;
  const auto now = now_secs();
  // Times rise with the number, which makes k0 the oldest and the one to go when a 501st key comes
  // in.
  for (std::uint64_t i = 0; i < 500; ++i) map["k" + std::to_string(i)] = now - 1000 + i;
  {
    // The lock must end with this block, before check_and_mark works on the store. Even a lock
    // held by this same process keeps others out, as AttentionClaims shows.
    auto lock = FileLock::acquire(ns::store_path(), LOCK_EX);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(ns::write_seen_map(*lock, map));
  }
  EXPECT_TRUE(ns::check_and_mark("new"));
  auto after = stored();
  EXPECT_EQ(after.size(), 500u);
  EXPECT_FALSE(after.contains("k0"));
  EXPECT_TRUE(after.contains("new"));
}

TEST_F(SeenStoreTest, AttentionClaims) {
  const auto now = now_secs();
  const auto key = ns::attention_slot_key("x@y");
  // Ten seconds ago lies inside the 600-second window, so the slot is taken.
  write_text(ns::store_path(), R"({")" + key + R"(":)" + std::to_string(now - 10) + "}");
  auto none = ns::claim_attention_alert_inner("x@y");
  // The outer result tells whether the store worked, the inner optional whether the slot was free.
  // A taken slot is therefore success without a claim.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Long ago: a claim, which keeps the store locked until it is dropped.
  write_text(ns::store_path(), R"({")" + key + R"(":1000})");
  {
    auto claim = ns::claim_attention_alert_inner("x@y");
    ASSERT_TRUE(claim && claim->has_value());
    EXPECT_FALSE(FileLock::try_acquire_blocking(ns::store_path())->has_value());
  }
  EXPECT_EQ(stored()[key], 1000u);  // dropped without recording: unchanged

  auto claim = ns::claim_attention_alert_inner("x@y");
  ASSERT_TRUE(claim && claim->has_value());
  // Recording uses up the claim, hence the move. It writes the current time and lets go of the
  // store.
  ASSERT_TRUE(std::move(**claim).record());
  EXPECT_NEAR(static_cast<double>(stored()[key]), static_cast<double>(now), 5);
  // The claim variable is still in scope, so it is record that released the lock and not the
  // destructor.
  EXPECT_TRUE(FileLock::try_acquire_blocking(ns::store_path())->has_value());  // released
  EXPECT_FALSE(ns::claim_attention_alert_inner("x@y")->has_value());
}

TEST_F(SeenStoreTest, AsyncSightingsAndClaims) {
  const auto m = message("a@b", "", "", "c@d", "hi");
  EXPECT_TRUE(run(ns::first_sighting(m)));
  EXPECT_FALSE(run(ns::first_sighting(m)));
  // The coroutine stores under the same key that message_key gives, so it and check_and_mark see
  // each other's entries.
  EXPECT_TRUE(stored().contains(ns::message_key(m)));

  auto claim = run(ns::claim_attention_alert("x@y"));
  ASSERT_TRUE(claim && claim->has_value());
  ASSERT_TRUE(std::move(**claim).record());
  auto again = run(ns::claim_attention_alert("x@y"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // A store that cannot be opened is an error of the claim.
  std::filesystem::remove(ns::store_path());
  std::filesystem::create_directory(ns::store_path());
  // The claim reports the failure to its caller, whereas check_and_mark hides it behind true.
  EXPECT_FALSE(run(ns::claim_attention_alert("x@y")));
}

TEST_F(SeenStoreTest, TypedLocksAndTheConnectIntent) {
  auto io = run(ns::IoLock::try_acquire());
  ASSERT_TRUE(io && io->has_value());
  EXPECT_TRUE(std::filesystem::exists(cache / "io.lock"));
  // The variable io still holds the lock, so a second attempt is refused even within one process.
  EXPECT_FALSE(run(ns::IoLock::try_acquire())->has_value());

  auto decrypt = run(ns::DecryptLock::acquire("k"));
  ASSERT_TRUE(decrypt);
  EXPECT_TRUE(std::filesystem::exists(cache / ns::decrypt_lock_filename("k")));
  EXPECT_FALSE(run(ns::DecryptLock::try_acquire("k"))->has_value());
  // Each key has its own lock file, so holding "k" does not hinder "other". This lock is dropped
  // at the end of the statement.
  EXPECT_TRUE(run(ns::DecryptLock::try_acquire("other"))->has_value());

  auto store = run(ns::OmemoStoreLock::acquire("a@b", "urn:xmpp:omemo:2"));
  ASSERT_TRUE(store);
  EXPECT_TRUE(
      std::filesystem::exists(cache / ns::omemo_store_lock_filename("a@b", "urn:xmpp:omemo:2")));
  // The waiting form gets the lock once its holder lets go.
  auto waiting = rt::spawn(arbiter.executor(), ns::DecryptLock::acquire("k"));
  { auto released = std::move(*decrypt); }
  // The wait can only end because the first lock was moved into a block that has closed; decrypt
  // itself is still in scope.
  auto waited = block_on(arbiter.executor(), waiting.join());
  // The first test is for the join, the second for the acquire inside it.
  ASSERT_TRUE(waited && *waited);
  EXPECT_FALSE(run(ns::DecryptLock::try_acquire("k"))->has_value());

  run(ns::mark_connect_intent());
  // The file holds the time as decimal text.
  auto written = std::stoll(read_text(cache / "connect-intent"));
  EXPECT_NEAR(static_cast<double>(written), static_cast<double>(now_secs()), 5);
  run(ns::clear_connect_intent());
  EXPECT_FALSE(std::filesystem::exists(cache / "connect-intent"));
  run(ns::clear_connect_intent());  // nothing to delete: no complaint
}

TEST_F(SeenStoreTest, TwoProcessesContendForTheStreamLock) {
  // The other process stands for the push helper program, which takes the same file lock.
  Child helper([] {
    auto lock = FileLock::try_acquire_blocking(tessarin_core::paths::io_lock_path());
    // An error and a lock already taken both give 'n'.
    if (!lock || !*lock) return 'n';
    static std::optional<FileLock> held;  // kept until the child ends
    held = std::move(*lock);
    return 'y';
  });
  helper.go();
  // Waiting for the byte ensures the helper holds the lock before this process tries for it.
  ASSERT_EQ(helper.result(), 'y');
  auto attempt = run(ns::IoLock::try_acquire());
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->has_value());

  helper.go();  // the helper ends, and its lock goes with it
  // The second byte only asks the child to end, so the lock may stay held a moment longer and the
  // attempt is repeated.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    auto retry = run(ns::IoLock::try_acquire());
    return retry && retry->has_value();
  }));
}

TEST_F(SeenStoreTest, OneNotificationPerMessageAcrossTwoProcesses) {
  constexpr int kMessages = 60;
  std::vector<XmppMessage> messages;
  for (int i = 0; i < kMessages; ++i) {
    // Odd numbers carry an origin id and even ones none, so both id keys and digest keys are
    // contended for. The list is built before the fork, which gives both processes the same
    // messages.
    messages.push_back(message("a@b", "", i % 2 ? "o" + std::to_string(i) : "", "c@d",
                               "text " + std::to_string(i)));
  }
  // Both processes check every message at the same time, in opposite orders; each reports
  // how many it saw first.
  Child helper([&] {
    int first = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      first += ns::check_and_mark(ns::message_key(*it)) ? 1 : 0;
    }
    // The count travels as one char; at most 60, it fits even where char is signed and ends at
    // 127.
    return static_cast<char>(first);
  });
  helper.go();
  int first_here = 0;
  for (const auto& m : messages) first_here += run(ns::first_sighting(m)) ? 1 : 0;
  const int first_there = helper.result();
  helper.go();
  // A larger sum would mean that both processes announced some message, a smaller one that neither
  // did.
  EXPECT_EQ(first_here + first_there, kMessages);
  // Fewer entries would mean that one process had overwritten what the other had just added.
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(kMessages));
  EXPECT_FALSE(run(ns::first_sighting(messages.front())));
}

}  // namespace notify_seen_test
}  // namespace
