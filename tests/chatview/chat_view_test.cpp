// The chat view on a real actor system: its QML surface, switching chats, events published on
// the real bus, history answers of older windows, jumps while busy, slow mode from the
// throw-away database, wait notices and sends, with a stand-in answering the commands.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "connected_view.hpp"
#include "rt/test_support.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/geoloc.hpp"

namespace tessarin_test::chatview {
namespace {
namespace chat_view_test {

using tessarin_test::bridge::actors;
using tessarin_test::bridge::pump_until;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;

constexpr const char* kAlice = "alice@example.org";
constexpr const char* kBob = "bob@example.org";

// Pins the positions of properties and methods in the meta-object as well as their names, so
// adding, removing or moving a member of the view means updating the counts and indexes here.
TEST(ChatViewSurface, PropertiesSignalsAndInvokablesInTheirOrder) {
  const QMetaObject& meta = TessarinChatView::staticMetaObject;
  EXPECT_STREQ(meta.className(), "TessarinChatView");
  // propertyCount also counts what is inherited from QObject; taking propertyOffset away leaves
  // the view's own 17. It is an ASSERT because the fixed indexes below would read past a shorter
  // list.
  ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 17);
  std::vector<std::string> properties;
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
    properties.emplace_back(meta.property(i).name());
  }
  EXPECT_EQ(properties.front(), "fileTransfer");
  EXPECT_EQ(properties[14], "messages");
  // The vector starts at the view's first own property, while property() takes an index that
  // includes the inherited ones. Entry 14 here is therefore propertyOffset() + 14 there.
  EXPECT_FALSE(meta.property(meta.propertyOffset() + 14).isWritable());
  EXPECT_EQ(properties.back(), "registry");

  std::vector<std::string> signals_seen;
  std::vector<std::string> invokables;
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    QMetaMethod method = meta.method(i);
    // Methods that are neither signals nor invokables, such as slots, fall through both branches
    // and are not counted.
    if (method.methodType() == QMetaMethod::Signal) {
      EXPECT_TRUE(invokables.empty()) << "signals come first";
      signals_seen.emplace_back(method.name().toStdString());
    } else if (method.methodType() == QMetaMethod::Method) {
      invokables.emplace_back(method.name().toStdString());
    }
  }
  ASSERT_EQ(signals_seen.size(), 33u);
  EXPECT_EQ(signals_seen[12], "messageUpdated");
  EXPECT_EQ(signals_seen[17], "messageDetailsLoaded");
  EXPECT_EQ(signals_seen.back(), "readyChanged");
  ASSERT_EQ(invokables.size(), 46u);
  EXPECT_EQ(invokables.front(), "loadHistory");
  EXPECT_EQ(invokables[30], "loadedMessageIndex");
  EXPECT_EQ(invokables.back(), "sendReaction");
}

// Switches from alice to bob, to no chat, back to bob, to bob again and then to a room occupant,
// checking the signals, the reset state and the commands sent along the way.
TEST(ChatView, SwitchingChatsResetsStateAndEmitsChatChangedLast) {
  ConnectedView c;
  std::vector<std::string> emitted;
  // The connected lambda outlives the call to track, so it copies the name pointer and refers only
  // to the vector declared in the test body.
  auto track = [&](auto signal, const char* name) {
    QObject::connect(c.view.get(), signal, [&emitted, name] { emitted.emplace_back(name); });
  };
  track(&TessarinChatView::hasMoreChanged, "hasMoreChanged");
  track(&TessarinChatView::lastMessageIdChanged, "lastMessageIdChanged");
  track(&TessarinChatView::mentionCandidatesChanged, "mentionCandidatesChanged");
  track(&TessarinChatView::roomOccupantsChanged, "roomOccupantsChanged");
  track(&TessarinChatView::chatChanged, "chatChanged");
  c.view->set_chat(kAlice);
  publish(events::MessageReceived{.message = message_of(kAlice, "a1", 100)});
  EXPECT_TRUE(pump_until([&] { return c.view->lastMessageId() == "a1"; }));
  // Drops the signals of the first switch and of message a1, so that what follows is due to the
  // switch to bob alone.
  emitted.clear();

  c.view->set_chat(kBob);
  ASSERT_FALSE(emitted.empty());
  // A handler of chatChanged runs after the handlers of the other tracked signals, so QML can
  // treat it as the end of the switch.
  EXPECT_EQ(emitted.back(), "chatChanged");
  EXPECT_TRUE(c.view->hasMore());
  EXPECT_EQ(c.view->lastMessageId(), "");
  EXPECT_EQ(c.view->chatStatus(), "");
  EXPECT_EQ(c.view->mentionCandidates(), QVariant(QVariantList()));
  EXPECT_FALSE(c.view->is_whisper());
  // Keeps the opening, closing and replay commands, whose order matters here, and leaves out the
  // Request lines that are sent around them.
  auto opening = [&] {
    std::vector<std::string> out;
    for (auto& line : c.stand_in.state->lines()) {
      if (line.starts_with("Chat") || line.starts_with("Replay")) out.push_back(line);
    }
    return out;
  };
  // Two commands for opening alice, one for closing her and two for opening bob make five. The
  // wait is on the number, the comparison below on the order.
  EXPECT_TRUE(pump_until([&] { return opening().size() == 5; }));
  EXPECT_EQ(opening(), (std::vector<std::string>{"ChatOpenedRequested alice@example.org",
                                                 "ReplayJingleFileRequested alice@example.org",
                                                 "ChatClosedRequested alice@example.org",
                                                 "ChatOpenedRequested bob@example.org",
                                                 "ReplayJingleFileRequested bob@example.org"}));
  // Each chat's known addresses and status are asked for, the status twice (once refreshed).
  EXPECT_TRUE(pump_until([&] {
    return c.stand_in.state->lines_starting("RequestContactStatus bob@example.org").size() == 2;
  }));
  // One request for each of the two switches so far. The empty chat that follows is not meant to
  // add one.
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestKnownJids").size(), 2u);

  // An empty chat closes the old one and asks for nothing.
  c.view->set_chat("");
  EXPECT_TRUE(pump_until([&] { return opening().size() == 6; }));
  EXPECT_EQ(opening().back(), "ChatClosedRequested bob@example.org");
  // Opens bob again from the empty chat, so that the next call is a true repeat and not a switch.
  c.view->set_chat(kBob);
  // The same chat again changes and sends nothing.
  emitted.clear();
  c.view->set_chat(kBob);
  EXPECT_TRUE(emitted.empty());
  // The resource after the slash makes this address one occupant of a room, which the view treats
  // as a whisper. The plain address of bob above gave false.
  c.view->set_chat("room@muc.example.org/nick");
  EXPECT_TRUE(c.view->is_whisper());
}

// Two copies of one sent message must end in one row, messages that do not belong must leave none,
// and receipts may only move forward.
TEST(ChatView, LiveEventsOfTheOpenChatBuildOneRowPerMessage) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  // The local echo of a sent message, then the sent copy under the server's id.
  models::XmppMessage echo = message_of(kAlice, "local-1-0", 200);
  // The sent copy made from this echo gets another id and loses temp_id, so origin_id is the one
  // identifier that both copies share and by which they become one row.
  echo.temp_id = echo.origin_id = "local-1-0";
  echo.is_outgoing = true;
  echo.send_status = tessarin_core::enums::SendStatus::Pending;
  publish(events::LocalMessageQueued{.message = echo});
  models::XmppMessage sent = echo;
  sent.id = "uid-1";
  sent.temp_id.clear();
  publish(events::MessageReceived{.message = sent});
  // Ignored: another chat, and a copy from the archive.
  publish(events::MessageReceived{.message = message_of(kBob, "b1", 300)});
  models::XmppMessage archived = message_of(kAlice, "arch", 400);
  archived.is_from_archive = true;
  publish(events::MessageReceived{.message = archived});
  // This receipt names the message by the server's id; the later one names it by its local id.
  // Both are meant for the same row.
  publish(events::MessageReceiptUpdated{
      .update = {.chat_id = *models::ChatId::from_str(kAlice),
                 .message_id = "uid-1",
                 .read_receipt = tessarin_core::enums::ReadReceipt::Read}});
  // An older message after a newer one does not move lastMessageId back.
  publish(events::MessageReceived{.message = message_of(kAlice, "older", 150)});
  // Ignored events leave nothing to wait for, so the test lets everything published be served
  // before it looks at the rows.
  c.settle();

  // Rows are newest first by timestamp: uid-1 at 200 stands before older at 150, although older
  // arrived last. b1 and arch are absent.
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"uid-1", "older"}));
  const auto& row = c.view->list().rows().front();
  EXPECT_EQ(row.originId, "local-1-0");
  // Read is shown as 3 in the row.
  EXPECT_EQ(row.readReceipt, 3);
  // The sent copy was made from the echo and still carries Pending, yet the row ends with 0 once
  // the server's copy has taken over.
  EXPECT_EQ(row.sendStatus, 0);
  EXPECT_EQ(c.view->lastMessageId(), "uid-1");
  EXPECT_EQ(c.view->lastOutgoingMessageId(), "uid-1");

  // A lower receipt later never lowers it.
  publish(events::MessageReceiptUpdated{
      .update = {.chat_id = *models::ChatId::from_str(kAlice),
                 .message_id = "local-1-0",
                 .read_receipt = tessarin_core::enums::ReadReceipt::Sent}});
  c.settle();
  // Sent ranks below Read, so the row stays at 3. Receipts can arrive out of order, and a late one
  // must not undo what the user has already seen.
  EXPECT_EQ(c.view->list().rows().front().readReceipt, 3);
}

// Leaves a chat and returns to it while a history request is still unanswered. The chat id is then
// the same again, so comparing ids alone would let the old answer through.
TEST(ChatView, AnswersOfAnOlderWindowChangeNothing) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.stand_in.state->hold = true;
  // The page says that history is exhausted, so applying it by mistake would show up as hasMore
  // turning false.
  c.stand_in.state->page = {.received = 0, .exhausted = true};
  QSignalSpy loaded(c.view.get(), &TessarinChatView::messagesLoaded);
  c.view->loadHistory(10);
  EXPECT_TRUE(c.view->loading());
  // A second request while the first is out neither sends nor signals.
  c.view->loadHistory(10);
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("RequestChatHistory").size() == 1; }));
  // Ten messages were asked for but 25 go out: small requests are raised to 25. The later request
  // for 60 goes out unchanged.
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestChatHistory").front(),
            "RequestChatHistory alice@example.org 25 Initial");

  // Away and back: a new window of the same chat.
  c.view->set_chat(kBob);
  c.view->set_chat(kAlice);
  // Taken after the return to alice, to show further down that loading a page does not itself
  // start a new window.
  const auto generation = c.view->history_generation();
  // The flag is cleared before the notification, so that the waiting answer finds it false when it
  // wakes.
  c.stand_in.state->hold = false;
  c.stand_in.state->release.notify_one();
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("answered RequestChatHistory").size() == 1; }));
  c.settle();
  // The exhausted answer of the older window went by unapplied.
  EXPECT_EQ(loaded.count(), 0);
  EXPECT_TRUE(c.view->hasMore());
  // The switch ended the loading state of the old request; otherwise loadHistory(60) below would
  // be swallowed as a second request.
  EXPECT_FALSE(c.view->loading());

  c.view->loadHistory(60);
  EXPECT_TRUE(pump_until([&] { return loaded.count() == 1; }));
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestChatHistory").back(),
            "RequestChatHistory alice@example.org 60 Initial");
  EXPECT_EQ(c.view->history_generation(), generation);
  // Only the current page counted: exhausted now, so the next request answers at once.
  EXPECT_FALSE(c.view->hasMore());
  c.view->loadHistory(10);
  // Checked without waiting: with history exhausted, messagesLoaded is emitted inside the call
  // itself, and the number of requests stays at two.
  EXPECT_EQ(loaded.count(), 2);
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestChatHistory").size(), 2u);
}

// While one jump is being answered the view remembers a single further target, and a newer jump
// replaces it. Of first, second and third, second is never requested.
TEST(ChatView, TwoJumpsWhileBusySendOnlyTheSecond) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.stand_in.state->hold = true;
  // An empty window cannot contain the target, so each jump that is served ends in
  // jumpTargetMissing, which makes the served jumps countable.
  c.stand_in.state->window = {.messages = {}, .reached_latest = false};
  QSignalSpy missing(c.view.get(), &TessarinChatView::jumpTargetMissing);
  c.view->jumpToMessage("first");
  // The first request must be out before the next two jumps are made, or they would not find the
  // view busy.
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("RequestHistoryWindow").size() == 1; }));
  c.view->jumpToMessage("second");
  c.view->jumpToMessage("third");
  // Posted after the two jumps, so served after them.
  c.drain();
  c.stand_in.state->hold = false;
  c.stand_in.state->release.notify_one();
  EXPECT_TRUE(pump_until([&] { return missing.count() == 2; }));
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestHistoryWindow"),
            (std::vector<std::string>{"RequestHistoryWindow alice@example.org first 40",
                                      "RequestHistoryWindow alice@example.org third 40"}));
  // The second signal belongs to third. A missing first target does not keep the waiting jump from
  // being sent.
  EXPECT_EQ(missing.at(1).at(0).toString(), "third");
}

TEST(ChatView, AWindowReplacesTheListAndReachingTheNewestRefreshesTheTail) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.stand_in.state->window = {
      .messages = {message_of(kAlice, "w1", 10), message_of(kAlice, "w2", 20)},
      .reached_latest = false};
  QSignalSpy loaded(c.view.get(), &TessarinChatView::jumpTargetLoaded);
  c.view->jumpToMessage("w1");
  EXPECT_TRUE(pump_until([&] { return loaded.count() == 1; }));
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"w2", "w1"}));
  // The window did not reach the latest message, so the view knows that newer ones exist outside
  // the list. This state is what keeps live messages out.
  EXPECT_TRUE(c.view->hasNewer());
  EXPECT_EQ(c.view->loadedMessageIndex("w1"), 1);
  EXPECT_EQ(c.view->loadedMessageIndex(""), -1);

  // While an older window shows, a new live message is not inserted.
  publish(events::MessageReceived{.message = message_of(kAlice, "live", 500)});
  c.settle();
  // Inserting it would put the message at 500 right after w2 at 20 and hide the gap between them.
  EXPECT_EQ(c.view->loadedMessageIndex("live"), -1);

  c.stand_in.state->window = {.messages = {message_of(kAlice, "w3", 30)}, .reached_latest = true};
  c.view->loadNewerHistory(0);
  EXPECT_TRUE(pump_until([&] { return !c.view->hasNewer(); }));
  // A count of 0 goes out as 25, the same lower bound as for older history.
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestNewerHistory"),
            std::vector<std::string>{"RequestNewerHistory alice@example.org 25"});
  // Live messages were left out while the older window was showing, so once the list reaches the
  // newest message its tail is asked for again.
  EXPECT_TRUE(
      pump_until([&] { return !c.stand_in.state->lines_starting("RefreshChatTail").empty(); }));
  EXPECT_EQ(c.stand_in.state->lines_starting("RefreshChatTail"),
            std::vector<std::string>{"RefreshChatTail alice@example.org 30"});
  // The newer page is added to the window and does not replace it.
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"w3", "w2", "w1"}));
}

// Writes the rows slow mode reads into the throw-away database.
rt::Task<void> write_room(std::string account, std::string room, int seconds,
                          std::string affiliation, std::shared_ptr<std::atomic<bool>> done) {
  auto pool = co_await tessarin_data::db::open();
  // The checks in this coroutine are EXPECT and not ASSERT, because a failed ASSERT runs a plain
  // return, which a coroutine may not contain.
  EXPECT_TRUE(pool);
  // The chat, the occupant and the message written below all carry this same account.
  auto set = co_await tessarin_data::db::app_state::set_active_account(*pool, account);
  EXPECT_TRUE(set);
  // Capturing by reference works because the coroutine waits here until the lambda has run, so its
  // parameters stay alive.
  auto rows = co_await pool->run([&](SQLite::Database& db) -> base::Result<void> {
    // ?1 is used twice, as id and as name. The room_nick 'me' must equal the nick of the occupant
    // row below, which is how the affiliation can be tied to the user.
    SQLite::Statement chat(db,
                           "INSERT OR REPLACE INTO chats (id, account, name, is_group, "
                           "room_nick, time_between_sends) VALUES (?1, ?2, ?1, 1, 'me', ?3)");
    chat.bind(1, room);
    chat.bind(2, account);
    chat.bind(3, seconds);
    chat.exec();
    SQLite::Statement occupant(db,
                               "INSERT OR REPLACE INTO muc_occupants (account, room_jid, nick, "
                               "affiliation) VALUES (?1, ?2, 'me', ?3)");
    occupant.bind(1, account);
    occupant.bind(2, room);
    occupant.bind(3, affiliation);
    occupant.exec();
    return {};
  });
  EXPECT_TRUE(rows);
  models::XmppMessage own{.id = "own-" + room, .chat_id = *models::ChatId::from_str(room)};
  own.text = "sent";
  own.is_outgoing = true;
  // The last own message at 1000 is the start of the waiting time: with 30 seconds between sends
  // the next one is due at 1030.
  own.timestamp_unix = 1000;
  own.kind = "groupchat";
  auto inserted = co_await tessarin_data::db::message::insert_message(*pool, account, own);
  EXPECT_TRUE(inserted);
  *done = true;
}

// The GUI thread keeps serving its events meanwhile: the database may be opening in one of its
// tasks.
void store_room(const std::string& account, const std::string& room, int seconds,
                const char* affiliation) {
  // Shared with the detached task, so the flag still exists if pump_until gives up before the task
  // has finished.
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt::spawn_detached(actors()->worker_arbiter->executor(),
                     write_room(account, room, seconds, affiliation, done));
  EXPECT_TRUE(pump_until([&] { return done->load(); }));
}

TEST(ChatView, SlowModeFromTheStoreAndTheRoomsAcceptance) {
  struct SlowCase {
    const char* room;
    int seconds;
    const char* affiliation;
    int expected_seconds;
    double expected_next;
  };
  // A member of a slow room waits, a room without an interval sets no limit, and an owner is
  // exempt even though the room has 30 seconds.
  const SlowCase cases[] = {
      {"slow@muc.example.org", 30, "member", 30, 1030},
      {"free@muc.example.org", 0, "member", 0, 0},
      {"owned@muc.example.org", 30, "owner", 0, 0},
  };
  for (const auto& sc : cases) {
    // The rows must be stored before set_chat, since the view takes its slow mode from them when
    // the chat opens.
    store_room("me@example.org", sc.room, sc.seconds, sc.affiliation);
    ConnectedView c;
    QSignalSpy changed(c.view.get(), &TessarinChatView::slowModeChanged);
    c.view->set_chat(sc.room);
    // A case that expects no limit has no change to wait for, so it relies on settle alone.
    if (sc.expected_seconds) {
      EXPECT_TRUE(pump_until([&] { return c.view->slowModeSeconds() == sc.expected_seconds; }))
          << sc.room;
    }
    c.settle();
    EXPECT_EQ(c.view->slowModeSeconds(), sc.expected_seconds) << sc.room;
    EXPECT_EQ(c.view->slowModeNextSend(), sc.expected_next) << sc.room;
    if (!sc.expected_seconds) {
      EXPECT_EQ(changed.count(), 0) << sc.room;
      continue;
    }
    // The room's acceptance at 2000 replaces the stored time as the start, giving 2000 + 30 =
    // 2030.
    publish(events::MucBodySent{.room_jid = sc.room, .sent_at = 2000});
    EXPECT_TRUE(pump_until([&] { return c.view->slowModeNextSend() == 2030; }));
    // An answer equal to what is shown emits nothing.
    const int seen = changed.count();
    // Applies by hand exactly the values already shown, so the signal count must stay as it is.
    c.view->apply_slow_mode(sc.room, 30, 2030);
    EXPECT_EQ(changed.count(), seen);
  }
}

TEST(ChatView, WaitNoticesWithinThirtySecondsGiveOneSignal) {
  ConnectedView c;
  c.view->set_chat("room@muc.example.org");
  QSignalSpy results(c.view.get(), &TessarinChatView::messageSendResult);
  publish(events::MucWaitPolicyNotice{.room_jid = "room@muc.example.org", .message = "wait"});
  publish(events::MucWaitPolicyNotice{.room_jid = "room@muc.example.org", .message = "wait"});
  // The failure is for bob while the room is open, which shows that failures are not filtered by
  // chat.
  publish(events::MessageSendFailed{.chat_id = kBob, .message = "refused", .restore_text = ""});
  c.settle();
  // Three events give two results: the two equal notices share one, and the failure has its own.
  ASSERT_EQ(results.count(), 2);
  EXPECT_EQ(results.at(0).at(0).toList().at(0).toMap(),
            (QVariantMap{{"chatId", "room@muc.example.org"},
                         {"success", false},
                         {"message", "wait"},
                         {"reviewDevices", false}}));
  // Send failures of any chat reach QML, which matches "chatId".
  EXPECT_EQ(results.at(1).at(0).toList().at(0).toMap().value("chatId"), kBob);
  // An empty restore text leaves the key out altogether, so QML can tell by its presence whether
  // there is text to put back.
  EXPECT_FALSE(results.at(1).at(0).toList().at(0).toMap().contains("restoreText"));
}

// Five calls give three messages: an address that does not parse and an empty one send nothing.
TEST(ChatView, SendsGoOutWithLocalIdsAndTheirFallbackTexts) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.view->sendTextMessage("one", {"", "jid:carol@example.org Carol", "plain"}, {}, false);
  c.view->sendTextMessage("two", {}, {}, false);
  c.view->sendRosterContactMessage("dave@example.org", "Dave Doe", "", {}, false);
  c.view->sendRosterContactMessage("not a jid@", "x", "", {}, false);
  c.view->sendRosterContactMessage("", "x", "", {}, false);
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("SendMessageRequested").size() == 3; }));
  auto sent = c.stand_in.state->lines_starting("SendMessageRequested");
  // Splits a local id into its two numbers and the text. For local-5-1 the groups would be 5 and
  // 1.
  const std::regex local(R"(SendMessageRequested alice@example\.org local-(\d+)-(\d+) (.*))");
  std::smatch first;
  std::smatch second;
  ASSERT_TRUE(std::regex_search(sent[0], first, local)) << sent[0];
  ASSERT_TRUE(std::regex_search(sent[1], second, local)) << sent[1];
  // The last number is a counter that grows by one with each send, so two messages sent in quick
  // succession still get different ids.
  EXPECT_EQ(std::stoull(second[2]) - std::stoull(first[2]), 1u);
  EXPECT_EQ(first[3], "one");
  EXPECT_TRUE(sent[2].ends_with(
      "Contact: Dave Doe (dave@example.org)\nxmpp:dave@example.org?roster;name=Dave%20Doe"))
      << sent[2];

  // Without a name the address stands in for it in the readable line, and the link has no name
  // part. A note of the user goes on a line before both.
  EXPECT_EQ(tessarin::gui::chat_view::roster_share_fallback_text("e@x.org", "", "hi"),
            "hi\nContact: e@x.org (e@x.org)\nxmpp:e@x.org?roster");
  // The name is percent-encoded byte by byte in UTF-8, where é is the two bytes C3 A9. The
  // readable line keeps the letter.
  EXPECT_EQ(tessarin::gui::chat_view::roster_share_fallback_text("e@x.org", "é", ""),
            "Contact: é (e@x.org)\nxmpp:e@x.org?roster;name=%C3%A9");
  // Without a label the text is the bare geo URI.
  EXPECT_EQ(tessarin::gui::chat_view::location_fallback_text("", 1.5, -2),
            tessarin_proto::geoloc::geo_uri(1.5, -2));
}

// While one save is out, drafts are not queued but overwrite each other, so d1 to d4 never reach
// the command layer.
TEST(ChatView, FiveDraftsDuringASaveGiveOneMoreSaveWithTheFifth) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.stand_in.state->hold_saves = true;
  c.view->setChatDraft("d0");
  // d0 must be on its way before the others are typed; only then do they fall into a running save.
  EXPECT_TRUE(
      pump_until([&] { return c.stand_in.state->lines_starting("SaveChatDraft").size() == 1; }));
  for (const char* text : {"d1", "d2", "d3", "d4", "d5"}) c.view->setChatDraft(text);
  c.stand_in.state->hold_saves = false;
  c.stand_in.state->release.notify_one();
  EXPECT_TRUE(
      pump_until([&] { return c.stand_in.state->lines_starting("SaveChatDraft").size() == 2; }));
  // Once that save is through, the saved text again sends nothing.
  EXPECT_TRUE(pump_until([&] { return !c.view->draft_save_in_flight(); }));
  // Equal to the text saved last, so it is dropped. The wait above matters, because the view has
  // to know that the save is finished.
  c.view->setChatDraft("d5");
  c.drain();
  c.settle();
  EXPECT_EQ(c.stand_in.state->lines_starting("SaveChatDraft"),
            (std::vector<std::string>{"SaveChatDraft alice@example.org d0",
                                      "SaveChatDraft alice@example.org d5"}));
}

TEST(ChatView, ADraftTypedBeforeTheLoadIsSavedAfterIt) {
  ConnectedView c;
  c.stand_in.state->draft = "stored";
  c.view->set_chat(kAlice);
  QSignalSpy loaded(c.view.get(), &TessarinChatView::chatDraftLoaded);
  c.view->getChatDraft();
  // Typed with no event served since the load was asked for, so the load is still unanswered at
  // this point.
  c.view->setChatDraft("typed");
  EXPECT_TRUE(pump_until([&] { return loaded.count() == 1; }));
  // The answer reports the stored text even though something newer has been typed. The typed text
  // is saved afterwards and not lost to the load.
  EXPECT_EQ(
      loaded.at(0).at(0).toMap(),
      (QVariantMap{{"success", true}, {"chatId", kAlice}, {"text", "stored"}, {"message", ""}}));
  EXPECT_TRUE(
      pump_until([&] { return c.stand_in.state->lines_starting("SaveChatDraft").size() == 1; }));
  EXPECT_EQ(c.stand_in.state->lines_starting("SaveChatDraft").front(),
            "SaveChatDraft alice@example.org typed");
}

TEST(ChatView, ContactStatusAndChatWideCommands) {
  ConnectedView c;
  c.stand_in.state->status = {.jid = kAlice, .label = "online"};
  QSignalSpy status(c.view.get(), &TessarinChatView::chatStatusChanged);
  c.view->set_chat(kAlice);
  EXPECT_TRUE(pump_until([&] { return c.view->chatStatus() == "online"; }));
  // Both answers carry the same label: one signal.
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("RequestContactStatus").size() == 2; }));
  c.settle();
  EXPECT_EQ(status.count(), 1);

  c.view->markChatRead();
  c.view->reconnectMuc();
  c.view->pushClientFeedback("note");
  c.view->chatOpened();
  c.view->chatClosed();
  // Requests and replays are sent by opening the chat and are left out, so the list holds only the
  // commands under test.
  auto commands = [&] {
    std::vector<std::string> out;
    for (auto& line : c.stand_in.state->lines()) {
      if (!line.starts_with("Request") && !line.starts_with("Replay")) out.push_back(line);
    }
    return out;
  };
  // One command from set_chat itself and one from each of the five calls above.
  EXPECT_TRUE(pump_until([&] { return commands().size() == 6; }));
  EXPECT_EQ(commands(),
            (std::vector<std::string>{
                "ChatOpenedRequested alice@example.org", "MarkChatRead alice@example.org",
                "JoinMucRequested alice@example.org ''",
                "AddClientFeedbackRequested alice@example.org note",
                "ChatOpenedRequested alice@example.org", "ChatClosedRequested alice@example.org"}));
}

// A change to a row while the model is still announcing an insertion would nest one model change
// in another, so the view refuses to mark anything read at that moment.
TEST(ChatView, MarkingReadIsSkippedWhileTheListChanges) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  bool inside = false;
  // The handler runs directly inside the emission of rowsInserted, so its call reaches the view
  // before the insertion has returned.
  QObject::connect(&c.view->list(), &QAbstractItemModel::rowsInserted, [&] {
    // A QML handler of the list's own notification calling back into the view.
    inside = true;
    c.view->markVisibleMessageAsRead("m1");
  });
  publish(events::MessageReceived{.message = message_of(kAlice, "m1", 100)});
  EXPECT_TRUE(pump_until([&] { return inside; }));
  // The call made from the handler has left no trace. The same call succeeds below, once the list
  // is at rest.
  EXPECT_EQ(c.view->list().rows().front().readReceipt, 0);
  c.view->markVisibleMessageAsRead("m1");
  c.view->markVisibleMessageAsRead("");
  // The row shows Read at once, before the command has been answered. The empty id is ignored.
  EXPECT_EQ(c.view->list().rows().front().readReceipt, 3);
  EXPECT_TRUE(
      pump_until([&] { return !c.stand_in.state->lines_starting("MarkMessagesAsRead").empty(); }));
  c.settle();
  // A single command proves that neither the call from within the handler nor the empty id sent
  // one.
  EXPECT_EQ(c.stand_in.state->lines_starting("MarkMessagesAsRead"),
            std::vector<std::string>{"MarkMessagesAsRead alice@example.org m1"});
}

TEST(ChatView, MessageActionsNameTheirTargetsOrSendNothing) {
  ConnectedView c;
  c.view->set_chat("room@muc.example.org");
  // Rows: a confirmed room message, an own message not yet confirmed, and one of a direct chat
  // style with both archive ids.
  models::XmppMessage confirmed = message_of("room@muc.example.org", "uid-c", 300);
  // Each of the three ids has a different value, so the logged commands reveal which one was
  // chosen as the target.
  confirmed.stanza_id = "stanza-c";
  confirmed.origin_id = "origin-c";
  models::XmppMessage local = message_of("room@muc.example.org", "local-5-1", 200);
  publish(events::MessageReceived{.message = confirmed});
  publish(events::LocalMessageQueued{.message = local});
  c.settle();
  ASSERT_EQ(c.view->list().rows().size(), 2u);

  QSignalSpy details(c.view.get(), &TessarinChatView::messageDetailsLoaded);
  QSignalSpy downloads(c.view.get(), &TessarinChatView::mediaDownloadFinished);
  c.view->sendReaction("👍", "uid-c", true);
  c.view->sendReaction("👍", "local-5-1", true);
  c.view->sendReaction(" ", "uid-c", false);
  c.view->sendReaction("x", "unknown-id", true);
  c.view->downloadMedia("uid-c", 0);
  c.view->downloadMedia("uid-c", 7);
  c.view->downloadMedia("origin-c", 1);
  c.view->downloadMedia("uid-c", 1);
  c.view->moderateMessage("uid-c", "");
  c.view->moderateMessage("uid-c", " ");
  c.view->resendFailedMessage("local-5-1");
  c.view->requestMessageDetails("uid-c");
  EXPECT_TRUE(pump_until([&] { return details.count() == 1 && downloads.count() == 1; }));
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("ResendMessageRequested").size() == 1; }));
  // A group reaction to uid-c names its stanza id, a direct one its origin id. The blank emoji
  // becomes an empty list, the unconfirmed local message sends nothing, and an id without a row is
  // passed on as given.
  EXPECT_EQ(c.stand_in.state->lines_starting("SendReactionRequested"),
            (std::vector<std::string>{"SendReactionRequested stanza-c [👍] group",
                                      "SendReactionRequested origin-c []",
                                      "SendReactionRequested unknown-id [x] group"}));
  // Four calls leave one command. Indexes 0 and 7 send nothing, and the command carries the row's
  // own id.
  EXPECT_EQ(c.stand_in.state->lines_starting("DownloadMediaRequested"),
            std::vector<std::string>{"DownloadMediaRequested uid-c 1"});
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("ModerateMessageRequested").size() == 2; }));
  // The empty reason is logged as a dash, while a single space is passed on untrimmed, unlike the
  // blank emoji of a reaction.
  EXPECT_EQ(c.stand_in.state->lines_starting("ModerateMessageRequested"),
            (std::vector<std::string>{"ModerateMessageRequested uid-c -",
                                      "ModerateMessageRequested uid-c ' '"}));
  EXPECT_EQ(details.at(0).at(0).value<MessageListItem>().text, "details");
  EXPECT_EQ(downloads.at(0).at(0).toMap().value("messageId"), "uid-c");
}

}  // namespace chat_view_test
}  // namespace
}  // namespace tessarin_test::chatview
