// The chat list's rows, previews, search, orderings and the single-row model updates.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include <string>
#include <vector>

#include "tessarin/gui/chat_list_rows.hpp"
#include "tessarin_core/models/ids.hpp"

namespace {
namespace chat_list_rows_test {

using tessarin::gui::ChatListItem;
using tessarin::gui::ChatListModel;
using tessarin_core::enums::MessageType;
using tessarin_core::models::XmppChat;

// The fields before expected follow the parameter order of preview_line, and the table fills them
// by position, so reordering them shifts the values of every case.
struct PreviewCase {
  MessageType type;
  std::string text;
  bool retracted;
  std::string retracted_by;
  std::string expected;
};

// A deletion is decided before the type: a retracted ViewOnce with retracted_by "mod" gives the
// moderation text, not the view-once one. Quotations are stripped only at the start, so "first\n>
// later quote" stays whole. When nothing but quotation or whitespace is left, the type's
// placeholder steps in, as for RosterShare with "> q"; Text and LinkPreview have none and give an
// empty line.
TEST(ChatListRows, PreviewLines) {
  const std::vector<PreviewCase> cases{
      {MessageType::Text, "hello", true, "", "This message was deleted."},
      {MessageType::ViewOnce, "secret", true, "mod", "Message was moderated"},
      {MessageType::ViewOnce, "secret", false, "", "Unavailable message."},
      {MessageType::Text, "> a\n> b\n", false, "", ""},
      {MessageType::Text, "> quoted\n\nplain line  ", false, "", "plain line"},
      {MessageType::Text, "> quoted\nplain", false, "", "plain"},
      {MessageType::Text, "first\n> later quote", false, "", "first\n> later quote"},
      {MessageType::Text, "  >x\n\t\r\n  next", false, "", "next"},
      {MessageType::Image, "", false, "", "[Image]"},
      {MessageType::Image, " \n\t ", false, "", "[Image]"},
      {MessageType::ImageGallery, "", false, "", "[Image]"},
      {MessageType::Voice, "", false, "", "[Voice Message]"},
      {MessageType::RosterShare, "> q", false, "", "[Contact]"},
      {MessageType::LiveLocation, "", false, "", "[Live Location]"},
      {MessageType::LinkPreview, "", false, "", ""},
      {MessageType::Video, "caption", false, "", "caption"},
  };
  for (const PreviewCase& c : cases) {
    EXPECT_EQ(tessarin::gui::preview_line(c.type, c.text, c.retracted, c.retracted_by), c.expected)
        << c.text;
  }
}

ChatListItem searchable_row() {
  ChatListItem row;
  // The backslashes are escaped, so the id holds the literal characters \c3\a9 and not the two
  // UTF-8 bytes. A query with the real bytes can therefore match only through chat_name.
  row.chat_id = "caf\\c3\\a9@example.org";
  // The bytes C3 89 are a capital letter outside ASCII. Lowering turns "Caf" into "caf" and leaves
  // these two bytes alone, which is why only a query with the same capital matches.
  row.chat_name = "Caf\xC3\x89 Friends";
  row.title = "team";
  row.subtitle = "sub";
  row.summary = "Walking";
  return row;
}

// The matching queries reach different fields of the row: "  TEAM  " is trimmed and finds the
// title, "friends" the chat name, "walk" the summary and "EXAMPLE.ORG" the chat id. A query of
// spaces trims to nothing and matches like an empty one.
TEST(ChatListRows, SearchMatchesAsciiCaseFoldedSubstrings) {
  struct Case {
    std::string query;
    bool matches;
  };
  const std::vector<Case> cases{
      {"", true},
      {"   ", true},
      {"  TEAM  ", true},
      {"friends", true},
      {"walk", true},
      {"EXAMPLE.ORG", true},
      {"caf\xC3\x89", true},     // the same non-ASCII capital
      {"caf\xC3\xA9 f", false},  // a lowered non-ASCII letter is another letter
      {"nothing", false},
  };
  ChatListItem row = searchable_row();
  for (const Case& c : cases)
    EXPECT_EQ(tessarin::gui::search_matches(row, c.query), c.matches) << c.query;
}

// The id must parse as a ChatId, because the result is dereferenced without a check. Other fields
// keep their defaults, so each test sets just what it is about.
XmppChat chat_of(const std::string& id) {
  return XmppChat{.id = *tessarin_core::models::ChatId::from_str(id)};
}

TEST(ChatListRows, ChatRowsShowNamesStatesAndFlags) {
  XmppChat empty_name = chat_of("ann@example.org");
  // A name that is present but empty is kept as chat_name, while the title falls back to the chat
  // id.
  empty_name.name = "";
  // The mention flag is set on a chat that is not a group and must not reach the row; the room
  // below sets it too and keeps it.
  empty_name.has_mention = true;
  ChatListItem row = tessarin::gui::chat_row(empty_name);
  EXPECT_EQ(row.chat_name, "");
  EXPECT_EQ(row.title, "ann@example.org");
  EXPECT_EQ(row.subtitle, "ann@example.org");
  EXPECT_FALSE(row.has_mention);
  EXPECT_EQ(row.contact_presence_status, 2);  // Unknown shows as Offline
  EXPECT_TRUE(row.active_candidate);
  // Without a message timestamp there is no day to sort the row under, so it gets the section
  // "never".
  EXPECT_EQ(row.section, "never");

  XmppChat room = chat_of("room@conference.example.org");
  room.is_group = true;
  // Pending and connected are set together on purpose: the pending join decides the subtitle.
  room.room_join_pending = true;
  room.muc_connected = true;
  room.has_mention = true;
  room.name = "Room";
  // The room title wins over the name "Room" for the title, and the directory key is lowered from
  // that winning text.
  room.room_title = "The Room";
  room.closed = true;
  room.draft = "";
  room.last_message = "hi";
  room.last_message_timestamp = 1700000000;
  // 2^40 is 1099511627776, above the 32-bit maximum of 2147483647, so clamp_count gives 0.
  room.unread_count = std::int64_t{1} << 40;
  ChatListItem group = tessarin::gui::chat_row(room);
  EXPECT_EQ(group.subtitle, "Joining...");
  EXPECT_EQ(group.title, "The Room");
  EXPECT_EQ(group.directory_key, "the room");
  EXPECT_EQ(group.summary, "room@conference.example.org");
  EXPECT_TRUE(group.has_mention);
  EXPECT_TRUE(group.joining);
  EXPECT_FALSE(group.active_candidate);
  EXPECT_TRUE(group.has_draft);      // an empty draft counts
  EXPECT_EQ(group.preview, "");      // and masks the message
  EXPECT_EQ(group.unread_count, 0);  // beyond 32 bits
  EXPECT_EQ(group.recency_ts, 1700000000);

  // The same room goes through the cache conversion, which clears the live connection flags but
  // must leave descriptive fields such as the title untouched.
  XmppChat shown = tessarin::gui::cached_chat_for_display(room);
  EXPECT_FALSE(shown.room_join_pending || shown.muc_connected || shown.muc_syncing);
  EXPECT_EQ(shown.room_title, room.room_title);
}

// The id doubles as title and directory key, and the recency as message timestamp, so one helper
// serves both the active and the directory ordering.
ChatListItem active_row(const std::string& id, std::int64_t recency, std::uint32_t arrival,
                        bool pinned = false) {
  ChatListItem row;
  row.chat_id = id;
  row.title = id;
  row.directory_key = id;
  row.recency_ts = recency;
  row.last_message_timestamp = recency;
  row.arrival_seq = arrival;
  row.pinned = pinned;
  return row;
}

TEST(ChatListRows, OrderingsPutPinnedFirstThenRecencyArrivalAndId) {
  using tessarin::gui::compare_active_items;
  using tessarin::gui::compare_active_items_by_recency;
  auto less = std::strong_ordering::less;
  // The pinned row wins with recency 1 against 9; the next check uses the same two rows without
  // regard to pins and the order flips.
  EXPECT_EQ(compare_active_items(active_row("a", 1, 0, true), active_row("b", 9, 0)), less);
  EXPECT_EQ(compare_active_items_by_recency(active_row("b", 9, 0), active_row("a", 1, 0, true)),
            less);
  // With equal recency 5, arrival 1 comes before arrival 2 although "z" sorts after "a". Only when
  // arrival ties too does the id decide, as in the next check.
  EXPECT_EQ(compare_active_items(active_row("z", 5, 1), active_row("a", 5, 2)), less);
  EXPECT_EQ(compare_active_items(active_row("a", 5, 1), active_row("b", 5, 1)), less);
  // Recency is compared as a signed number: 0 is newer than -1, so "a" goes after "b" despite its
  // smaller id.
  EXPECT_EQ(compare_active_items(active_row("a", -1, 1), active_row("b", 0, 1)),
            std::strong_ordering::greater);
  // Bytes, a proper prefix first.
  EXPECT_EQ(tessarin::gui::compare_directory_items(active_row("ab", 0, 0), active_row("abc", 0, 0)),
            less);
}

class ChatListModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process, so an existing one is reused.
    if (!QCoreApplication::instance()) {
      // QCoreApplication keeps a reference to argc and the argv pointer, so both must live as long
      // as the application; hence the statics.
      static int argc = 1;
      static char name[] = "chat_list_rows_test";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
  }

  ChatListModel model;
  // The tester watches the model's signals and aborts the run on an inconsistent notification. It
  // is declared after the model because it takes its address and must be destroyed first.
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

std::vector<std::string> ids_of(const ChatListModel& model) {
  std::vector<std::string> ids;
  for (const ChatListItem& row : model.rows()) ids.push_back(row.chat_id);
  return ids;
}

// The steps build on each other: each starts from the order the previous one left, so they cannot
// be reordered or dropped singly.
TEST_F(ChatListModelTest, SingleRowUpdatesMoveInsertRemoveAndSkipEqualRows) {
  auto cmp = &tessarin::gui::compare_active_items;
  std::vector<ChatListItem> rows{active_row("a", 30, 0), active_row("b", 20, 1),
                                 active_row("c", 10, 2)};
  EXPECT_TRUE(tessarin::gui::reconcile_sorted_model(model, rows, cmp));
  EXPECT_EQ(ids_of(model), (std::vector<std::string>{"a", "b", "c"}));

  // The spies start after the first fill, so its insertions are not counted. They are never
  // cleared, and later counts are totals since this point.
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

  // The same target again: nothing at all.
  EXPECT_FALSE(tessarin::gui::reconcile_sorted_model(model, rows, cmp));
  // Only fields that do not show.
  ChatListItem quiet = rows[1];
  // Although status text and attention support are roles, a difference in them alone does not
  // count as a change. Recency stays 20, so the new arrival number cannot move the row either.
  quiet.status_text = "busy";
  quiet.supports_attention = true;
  quiet.arrival_seq = 7;
  EXPECT_FALSE(tessarin::gui::update_item_model(model, quiet, true, cmp));
  EXPECT_EQ(inserted.count() + removed.count() + changed.count(), 0);

  // A new message moves one row: one removal and one insertion.
  ChatListItem newer = rows[2];
  // Going from 10 to 40 lifts "c" above "a" with 30.
  newer.recency_ts = newer.last_message_timestamp = 40;
  EXPECT_TRUE(tessarin::gui::update_item_model(model, newer, true, cmp));
  EXPECT_EQ(ids_of(model), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 1);

  // A change in place.
  ChatListItem counted = rows[0];
  // Recency 30 still lies between 40 and 20, so the position holds and only dataChanged fires. A
  // total of 1 also shows that the earlier move raised none.
  counted.unread_count = 3;
  EXPECT_TRUE(tessarin::gui::update_item_model(model, counted, true, cmp));
  EXPECT_EQ(changed.count(), 1);

  // Not kept: removed; absent and not kept: nothing.
  EXPECT_TRUE(tessarin::gui::update_item_model(model, rows[1], false, cmp));
  EXPECT_FALSE(tessarin::gui::update_item_model(model, rows[1], false, cmp));
  EXPECT_EQ(ids_of(model), (std::vector<std::string>{"c", "a"}));

  // An empty target removes every row, one at a time.
  EXPECT_TRUE(tessarin::gui::reconcile_sorted_model(model, {}, cmp));
  EXPECT_EQ(model.rowCount(), 0);
  // This covers every step since the spies were made, the emptying included.
  EXPECT_EQ(reset.count(), 0);
}

TEST_F(ChatListModelTest, RolesAreNamedInOrderAndTyped) {
  ASSERT_EQ(tessarin::gui::chat_list_role_names().size(),
            static_cast<std::size_t>(tessarin::gui::kChatListRoleCount));
  ChatListItem row = active_row("a@example.org", 1700000000, 0);
  row.unread_count = 4;
  // The model is empty, so the choice of ordering has no effect here.
  tessarin::gui::update_item_model(model, row, true, &tessarin::gui::compare_directory_items);
  auto names = model.roleNames();
  EXPECT_EQ(names.value(Qt::UserRole), "chatId");
  // Role 17 is unread_count, counting the fields of ChatListItem from chat_id as 0; 32 is the last
  // of the 33.
  EXPECT_EQ(names.value(Qt::UserRole + 17), "unreadCount");
  EXPECT_EQ(names.value(Qt::UserRole + 32), "lastMessageTimestamp");
  QModelIndex first = model.index(0);
  EXPECT_EQ(model.data(first, Qt::UserRole).toString(), "a@example.org");
  EXPECT_EQ(model.data(first, Qt::UserRole + 17).toInt(), 4);
  // The stored type is checked, since converting the value would hide a timestamp narrowed to 32
  // bits.
  EXPECT_EQ(model.data(first, Qt::UserRole + 32).userType(), QMetaType::LongLong);
}

}  // namespace chat_list_rows_test
}  // namespace
