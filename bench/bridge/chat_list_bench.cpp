// The chat list under a stream of messages: 10,000 received messages, each for one of 5,000
// chats, applied through the chat list's event handling (its chat store, the active list model
// with its move notifications and the unread total), against the same moves of the same rows on
// a plain vector kept sorted by the same ordering ("vector"), in the same iteration (counters
// "<path>_us" and "list/vector"). Every message is newer than any before it, so each one moves
// its chat to the top unless it is there already.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/support.hpp"
#include "gui_support.hpp"
#include "tessarin/gui/chat_list.hpp"
#include "tessarin/gui/chat_list_rows.hpp"
#include "tessarin_proto/events.hpp"

namespace {

using tessarin::gui::ChatListItem;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;
namespace events = tessarin_proto::events;

constexpr int kListChats = 5000;
constexpr int kPatches = 10000;
constexpr std::int64_t kFirstTimestamp = 1'800'000'000;

std::string chat_jid(int n) {
  return "contact" + std::to_string(n) + "@example.org";
}

std::vector<XmppChat> list_chats() {
  std::vector<XmppChat> chats;
  chats.reserve(kListChats);
  for (int n = 0; n < kListChats; ++n) {
    XmppChat chat{.id = ChatId::from_str(chat_jid(n)).value()};
    chat.name = "Contact " + std::to_string(n);
    chat.last_message = "hello";
    chat.last_message_id = "old-" + std::to_string(n);
    chat.last_message_type = tessarin_core::enums::MessageType::Text;
    chat.last_message_timestamp = kFirstTimestamp - n;
    chat.pinned = n % 100 == 0;
    chats.push_back(std::move(chat));
  }
  return chats;
}

// The messages of one round: random chats, each message newer than the last.
std::vector<events::AppEvent> received_messages(std::int64_t first_timestamp) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, kListChats - 1);
  std::vector<events::AppEvent> received;
  received.reserve(kPatches);
  for (int n = 0; n < kPatches; ++n) {
    const std::string jid = chat_jid(pick(random));
    XmppMessage message{.id = "m" + std::to_string(n), .chat_id = ChatId::from_str(jid).value()};
    message.text = "a new message";
    message.msg_type = tessarin_core::enums::MessageType::Text;
    message.timestamp_unix = first_timestamp + n;
    received.emplace_back(events::MessageReceived{.message = std::move(message)});
  }
  return received;
}

// The vector's move of one message: its chat's row takes the message and goes where the
// ordering wants it.
void move_in_vector(std::vector<ChatListItem>& rows, const XmppMessage& message) {
  auto found = std::ranges::find(rows, message.chat_id.str(), &ChatListItem::chat_id);
  if (found == rows.end()) throw std::runtime_error("chat missing from the vector");
  ChatListItem row = std::move(*found);
  rows.erase(found);
  row.preview = message.text;
  row.last_message_id = message.id;
  row.recency_ts = message.timestamp_unix;
  row.last_message_timestamp = message.timestamp_unix;
  ++row.unread_count;
  auto place = std::ranges::lower_bound(rows, row, [](const auto& a, const auto& b) {
    return tessarin::gui::compare_active_items(a, b) < 0;
  });
  rows.insert(place, std::move(row));
}

void BM_MessagePatches(benchmark::State& state) {
  tessarin_bench::bench_gui();
  const std::vector<XmppChat> chats = list_chats();
  PathTimes times;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<events::AppEvent> received =
        received_messages(kFirstTimestamp + 1 + round++ * kPatches);
    tessarin::gui::TessarinChatList list;
    list.apply_cache("me@example.org", chats);
    std::vector<ChatListItem> rows;
    rows.reserve(chats.size());
    for (const XmppChat& chat : chats) rows.push_back(tessarin::gui::chat_row(chat));
    std::ranges::sort(rows, [](const auto& a, const auto& b) {
      return tessarin::gui::compare_active_items(a, b) < 0;
    });
    state.ResumeTiming();

    auto start = Clock::now();
    for (const events::AppEvent& event : received) list.on_event(event);
    double seconds = times.add("list", start);
    start = Clock::now();
    for (const events::AppEvent& event : received) {
      move_in_vector(rows, event.get_if<events::MessageReceived>()->message);
    }
    seconds += times.add("vector", start);
    state.SetIterationTime(seconds);

    if (list.totalUnreadCount() != kPatches) throw std::runtime_error("a patch was lost");
    benchmark::DoNotOptimize(rows.data());
  }
  times.report(state, {{"list", "vector"}});
}
BENCHMARK(BM_MessagePatches)
    ->Apply(tessarin_bench::ranged)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
