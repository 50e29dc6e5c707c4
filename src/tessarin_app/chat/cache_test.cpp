/*
 * Tests the chat list cache from two sides: the file format through write_chat_list_cache and
 * read_sync, and the debounced write through a running ChatStateActor. The format tests place
 * bytes by hand with list_bytes and write_bytes, which lets them offer damaged files and expect an
 * empty list back. The debounce test holds the clock still, publishes events to the actor and
 * counts renames in the cache directory as writes.
 */
#include "tessarin_app/chat/cache.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "tessarin_app/chat/state/test_support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace cache_test {

namespace cache = tessarin_app::chat::cache;
namespace messages = tessarin_app::chat::state::messages;
using tessarin_app::chat::state::ChatStateActor;
using tessarin_app::chat::state::test_support::ChatStateHarness;
using tessarin_core::models::XmppChat;
using namespace std::chrono_literals;

// value() demands an id that parses, so an id that is no JID has to be patched into the encoded
// bytes instead.
XmppChat cached_chat(const std::string& id) {
  return XmppChat{.id = tessarin_core::models::ChatId::from_str(id).value()};
}

void write_bytes(const std::string& account, const std::string& bytes) {
  const auto path = tessarin_core::paths::chat_cache_path(account);
  std::filesystem::create_directories(path.parent_path());
  tessarin_core::test_support::write_text(path, bytes);
}

std::string list_bytes(const std::vector<XmppChat>& chats) {
  const auto encoded = tessarin_core::models::encode_chat_list(chats);
  return {encoded.begin(), encoded.end()};
}

TEST(ChatListCache, AnEmptyListIsEightZeroBytesAndAnEmptyAccountWritesNothing) {
  rt::Arbiter loop("cache-test");
  auto written =
      rt::test_support::block_on(loop.executor(), cache::write_chat_list_cache("zero@x", {}));
  ASSERT_TRUE(written) << written.error().to_string();
  // The count constructor is needed: a literal of zero bytes would convert to an empty string.
  EXPECT_EQ(tessarin_core::test_support::read_text(tessarin_core::paths::chat_cache_path("zero@x")),
            std::string(8, '\0'));
  const auto unnamed = tessarin_core::paths::chat_cache_path("");
  std::filesystem::remove(unnamed);
  EXPECT_TRUE(rt::test_support::block_on(loop.executor(), cache::write_chat_list_cache("", {})));
  EXPECT_FALSE(std::filesystem::exists(unnamed));
  EXPECT_TRUE(cache::read_sync("").empty());
}

TEST(ChatListCache, AWrittenListReadsBackInOrderAlsoWithTrailingBytes) {
  rt::Arbiter loop("cache-test");
  const std::vector<XmppChat> chats = {cached_chat("b@x"), cached_chat("room@conference.x/Nick")};
  ASSERT_TRUE(
      rt::test_support::block_on(loop.executor(), cache::write_chat_list_cache("round@x", chats)));
  EXPECT_EQ(cache::read_sync("round@x"), chats);
  write_bytes("trailing@x", list_bytes(chats) + "garbage");
  EXPECT_EQ(cache::read_sync("trailing@x"), chats);
}

TEST(ChatListCache, DamagedFilesReadAsEmpty) {
  const std::string valid = list_bytes({cached_chat("a@x")});
  // The record: the id as an 8-byte length and "a@x", the name and photo option tags, then the
  // group flag.
  const std::size_t group_flag = 8 + 8 + 3 + 2;
  // Offset 21: the count fills bytes 0-7, the id length 8-15, the id 16-18 and the two tags 19 and
  // 20.
  std::string bool_two = valid;
  bool_two[group_flag] = 2;
  std::string bad_id = valid;
  // Three bytes replace three, so the length before them stays right and only the id itself is
  // refused.
  bad_id.replace(16, 3, "@@x");
  std::string beyond = valid;
  beyond[0] = 2;
  std::string huge = valid;
  huge.replace(0, 8, std::string(8, '\xff'));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"seven bytes", std::string(7, '\0')}, {"a bool byte of 2", bool_two},
      {"a count beyond the data", beyond},   {"a huge count", huge},
      {"an id that is no JID", bad_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes("damaged@x", c.bytes);
    EXPECT_TRUE(cache::read_sync("damaged@x").empty());
  }
  std::filesystem::remove(tessarin_core::paths::chat_cache_path("missing@x"));
  EXPECT_TRUE(cache::read_sync("missing@x").empty());
}

// Counts the files renamed into a directory.
class RenameWatch {
 public:
  // IN_NONBLOCK lets take() end with a failed read once the queue is empty; a blocking descriptor
  // would hang there. The directory has to exist before a watch can be put on it.
  explicit RenameWatch(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    std::filesystem::create_directories(dir);
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameWatch() { ::close(fd_); }
  // The renames noticed since the last call.
  int take() {
    alignas(inotify_event) char buffer[4096];
    int count = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        ++count;
        // A record is the header plus len bytes of padded file name: 16 + 16 puts the next one 32
        // bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

TEST(ChatListCache, TenRequestsWithinTheWindowGiveOneWrite) {
  rt::test_support::PausedClock clock;
  const std::string account = "debounce@x";
  const auto path = tessarin_core::paths::chat_cache_path(account);
  RenameWatch renames(path.parent_path());
  ChatStateHarness harness(account);
  harness.connect();
  const rt::Instant start = clock.now();
  // Each unread count change asks for a cache write.
  for (int i = 0; i < 10; ++i) {
    harness.publish(tessarin_proto::events::ChatUnreadCountUpdated{.chat_id = "a@x"});
  }
  // The timer must be set before the clock moves: one set after the advance would be due at start
  // + 200ms and would not fire.
  ASSERT_TRUE(clock.wait_for_deadline(start + 100ms));
  clock.advance(100ms);
  ASSERT_TRUE(rt::test_support::eventually([&] { return renames.take() == 1; }));
  EXPECT_FALSE(harness.on_actor([](ChatStateActor& a) { return a.snapshot_write_scheduled; }));
  // A later request is a new window with a write of its own.
  (void)harness.send(messages::ReloadChatsFromDb{});
  // The reload writes the cache through load_and_broadcast_chat_list without the delay, so the
  // clock need not move again. take() has already consumed the first rename, so one here means one
  // new write.
  EXPECT_TRUE(rt::test_support::eventually([&] { return renames.take() == 1; }));
}

}  // namespace cache_test
}  // namespace
