// The chat view's list work on the GUI thread, with a list of kShown rows:
//   ApplyHistoryPage: a page of kPage older messages applied as a history page is (rendered,
//   merged by identity, announced), the list put back between iterations.
//   BareListInsert: the same kPage rows, already built, inserted into a bare list model: the
//   floor that applying a page cannot go below.
//   LiveMessage: one new message applied as a live event applies it (rendered and inserted at
//   the top), removed again between iterations.

#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "tessarin/gui/chat_view.hpp"
#include "tessarin_core/test_support.hpp"

namespace {

constexpr int kShown = 1000;
constexpr int kPage = 50;
constexpr const char* kChat = "alice@example.org";

namespace models = tessarin_core::models;
namespace message_list = tessarin::gui::message_list;

struct BenchWorld {
  BenchWorld() : application(argc, argv) {}
  tessarin_core::test_support::XdgDirs dirs;
  int argc = 1;
  char name[8] = "bench";
  char* argv[2] = {name, nullptr};
  QCoreApplication application;
};

BenchWorld& world() {
  static BenchWorld* instance = new BenchWorld;
  return *instance;
}

// A message of the chat as history pages bring them: some Markdown, a link, an address.
models::XmppMessage chat_message(int n) {
  models::XmppMessage m{.id = "msg-" + std::to_string(n),
                        .chat_id = *models::ChatId::from_str(kChat)};
  m.timestamp_unix = 1'700'000'000 + n;
  m.kind = "chat";
  m.is_outgoing = n % 3 == 0;
  m.sender_id = *models::MessageSender::from_str(kChat);
  m.text = "Message " + std::to_string(n) + ": see **this** at https://example.org/page/" +
           std::to_string(n) + " and ask bob@example.org\n> quoted line\nlast line";
  return m;
}

// A view showing kShown rows, the newest with the greatest numbers.
std::unique_ptr<TessarinChatView> shown_view(std::vector<MessageListItem>& rows) {
  auto view = std::make_unique<TessarinChatView>();
  view->set_chat(kChat);
  for (int n = kShown; n > 0; --n)
    rows.push_back(view->new_message_list_item(chat_message(kPage + n)));
  message_list::replace_history_items(view->list(), rows);
  return view;
}

void ApplyHistoryPage(benchmark::State& state) {
  world();
  std::vector<MessageListItem> rows;
  auto view = shown_view(rows);
  std::vector<models::XmppMessage> page;
  for (int n = kPage; n > 0; --n) page.push_back(chat_message(n));
  for (auto _ : state) {
    view->apply_history_rows({page, {}, std::nullopt},
                             tessarin::gui::chat_view::HistoryRowsApply::Merge);
    state.PauseTiming();
    message_list::replace_history_items(view->list(), rows);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(ApplyHistoryPage)->Unit(benchmark::kMicrosecond);

// A list model and nothing else: rows kept in a vector, inserted at the end in one notification.
class BareList : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(rows.size()); }
  QVariant data(const QModelIndex& index, int) const override {
    return rows[static_cast<std::size_t>(index.row())].id;
  }
  void append(const std::vector<MessageListItem>& more) {
    const int first = static_cast<int>(rows.size());
    beginInsertRows({}, first, first + static_cast<int>(more.size()) - 1);
    rows.insert(rows.end(), more.begin(), more.end());
    endInsertRows();
  }
  void keep(std::size_t count) {
    beginResetModel();
    rows.resize(count);
    endResetModel();
  }
  std::vector<MessageListItem> rows;
};

void BareListInsert(benchmark::State& state) {
  world();
  std::vector<MessageListItem> rows;
  auto view = shown_view(rows);
  std::vector<MessageListItem> ready;
  for (int n = kPage; n > 0; --n) ready.push_back(view->new_message_list_item(chat_message(n)));
  BareList bare;
  bare.append(rows);
  for (auto _ : state) {
    bare.append(ready);
    state.PauseTiming();
    bare.keep(rows.size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BareListInsert)->Unit(benchmark::kMicrosecond);

void LiveMessage(benchmark::State& state) {
  world();
  std::vector<MessageListItem> rows;
  auto view = shown_view(rows);
  const models::XmppMessage live = chat_message(kPage + kShown + 1);
  for (auto _ : state) {
    view->update_message_row(live);
    state.PauseTiming();
    view->list().remove_row(0);
    state.ResumeTiming();
  }
}
BENCHMARK(LiveMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
