// The chat-list cache file: read_sync of a file of 1,000 chats against reading the file's bytes
// raw, both in the same iteration.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/support.hpp"
#include "tessarin_app/chat/cache.hpp"
#include "tessarin_core/paths.hpp"

namespace {

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppChat;

// Writes a generated chat list to one account's cache file before the loop starts, then times two
// ways of getting it back in each iteration: decoded into chats, and as plain bytes. Both
// durations go into one PathTimes, whose report compares the pair after the last iteration. The
// scratch directories have to be set up before the cache file is written or its path is asked for.
constexpr const char* kBenchAccount = "bench@example.org";

// One throw-away data and cache directory for the process: the database pool is process-wide.
tessarin_bench::Scratch& scratch() {
  // Built on the first call and kept until the process ends, so repeated runs share the same
  // directories.
  static tessarin_bench::Scratch dirs;
  return dirs;
}

// Values follow the index: chat 20 gets unread_count 6 (20 % 7), timestamp 1700000020 and is_group
// true, as every tenth chat does.
std::vector<XmppChat> thousand_chats() {
  std::vector<XmppChat> chats;
  for (int i = 0; i < 1000; ++i) {
    XmppChat chat{.id = ChatId::from_str(fmt::format("contact{}@example.org", i)).value()};
    chat.name = fmt::format("Contact number {}", i);
    chat.photo = fmt::format("file:///home/user/.cache/avatars/{}.png", i);
    chat.unread_count = i % 7;
    chat.date = "12:34";
    chat.last_message = "A last message of ordinary length, as a chat list shows it.";
    chat.last_message_id = fmt::format("msg-{}", i);
    chat.last_message_timestamp = 1700000000 + i;
    chat.is_group = i % 10 == 0;
    chats.push_back(std::move(chat));
  }
  return chats;
}

void BM_ReadChatListCache(benchmark::State& state) {
  scratch();
  check(block(tessarin_app::chat::cache::write_chat_list_cache(kBenchAccount, thousand_chats())));
  const auto path = tessarin_core::paths::chat_cache_path(kBenchAccount);
  PathTimes times;
  for (auto _ : state) {
    const auto decoded_start = Clock::now();
    auto chats = tessarin_app::chat::cache::read_sync(kBenchAccount);
    benchmark::DoNotOptimize(chats);
    times.add("read_sync", decoded_start);
    if (chats.size() != 1000) state.SkipWithError("the cache file did not read back");

    const auto raw_start = Clock::now();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opening with ate puts the position at the end, so tellg gives the file size; without the
    // seekg(0) below, the read would start there and get nothing.
    std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    benchmark::DoNotOptimize(bytes);
    times.add("raw_read", raw_start);
  }
  times.report(state, {{"read_sync", "raw_read"}});
}
BENCHMARK(BM_ReadChatListCache)->Unit(benchmark::kMicrosecond)->Apply(tessarin_bench::ranged);

}  // namespace
