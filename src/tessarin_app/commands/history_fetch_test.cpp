/*
 * Pages stored chat history at two levels: most tests run a HistoryFetcher directly through
 * run_fetch, while the HistoryPageCommand and HistoryRowsCommands tests go through a command actor
 * that keeps the paging between requests. Rows are written to the database first, and a scripted
 * archive or a failing session source stands in for the server. With run_fetch the cursors travel
 * only in the request, so older_than copies them from one result into the next. Each test writes
 * under chat ids of its own, so the rows of one test do not turn up in the pages of another.
 */
#include "tessarin_app/commands/history_fetch.hpp"

#include <gtest/gtest.h>

#include "rt/time.hpp"
#include "tessarin_app/commands/messaging_test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"

namespace {
namespace history_fetch_test {

namespace fetch = tessarin_app::commands::history_fetch;
namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::MessagingHarness;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;
using tessarin_session::actor::test_support::database;
using tessarin_session::actor::test_support::database_loop;
using tessarin_session::actor::test_support::exec;

// Rows are inserted and fetches are run under this same account; a row stored under another one
// would not belong to the history being read.
constexpr const char* kHistoryAccount = "alice@hist";

// Derives the other ids and the text from uid, so a test can tell which id was used: uid "g5"
// gives the stanza id "s-g5" and the text "text g5". The origin id is left unset, and tests that
// need one add it. The chat must parse as a ChatId, since the parsed value is dereferenced
// unchecked.
XmppMessage history_row(const std::string& chat, const std::string& uid, std::int64_t ts) {
  XmppMessage row{.id = uid,
                  .chat_id = *ChatId::from_str(chat),
                  .stanza_id = "s-" + uid,
                  .sender_id = *tessarin_core::models::MessageSender::from_str("bob@hist"),
                  .text = "text " + uid,
                  .kind = "chat",
                  .timestamp_unix = ts};
  row.msg_type = tessarin_core::enums::MessageType::Text;
  return row;
}

// Blocks until the row is in the database, so a fetch started afterwards can see it. An insert
// that succeeds but reports false counts as a failure too, and the throw ends the test there
// rather than letting it page over a missing row.
void store_history(const XmppMessage& row) {
  auto stored = rt::test_support::block_on(
      database_loop().executor(),
      tessarin_data::db::message::insert_message(database(), kHistoryAccount, row));
  if (!stored || !*stored) throw std::runtime_error("row not stored: " + row.id);
}

// The archive as the session would serve it: each page query stores the next scripted page and
// answers its count and the id to page back from; past the last page it answers complete, or
// never answers when `hang` is set.
class ScriptedArchive final : public fetch::HistorySession {
 public:
  // With hang set, even the last scripted page is answered as incomplete, which gives the fetcher
  // a reason to ask again and run into the wait.
  ScriptedArchive(std::vector<std::vector<XmppMessage>> pages, bool hang)
      : pages_(std::move(pages)), hang_(hang) {}
  // The full address with a resource, where account_jid gives the bare one that the rows are
  // stored under.
  rt::Task<std::string> own_jid() override { co_return std::string(kHistoryAccount) + "/phone"; }
  rt::Task<std::string> account_jid() override { co_return std::string(kHistoryAccount); }
  // Rows are inserted before the answer is given, so a caller that reads the store after the reply
  // finds them there. The answer itself carries only the count and the cursor, never the rows.
  rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> mam_sync(
      std::string, std::string, std::map<std::string, std::string> filters) override {
    // Recorded before anything can wait or fail, so a test can use a non-empty list as the sign
    // that a fetch has reached the archive, even when no answer will come.
    queries.push_back(filters);
    if (next_ >= pages_.size()) {
      if (hang_) {
        // An hour is far beyond the budgets used here, so a fetch that meets this wait has to be
        // ended by its budget or by a cancel.
        auto waiting = rt::sleep(std::chrono::hours(1));
        co_await std::move(waiting);
      }
      co_return tessarin_proto::models::MamSyncResult{.complete = true};
    }
    // Advancing the index here makes it the number of pages served by the time the answer is
    // built. The reference stays valid across the awaits below because pages_ is not changed after
    // construction.
    const std::vector<XmppMessage>& page = pages_[next_++];
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return std::move(pool.error());
    for (const XmppMessage& row : page) {
      auto storing = tessarin_data::db::message::insert_message(*pool, kHistoryAccount, row);
      auto stored = co_await std::move(storing);
      // A row that is refused fails the whole query, so a mistake in the script shows up as an
      // archive error instead of a short page.
      if (!stored || !*stored) co_return base::fail("archive row not stored: " + row.id);
    }
    // For a single scripted page next_ is now 1: the id to page back from is "arch-1", and
    // complete is true without hang and false with it.
    co_return tessarin_proto::models::MamSyncResult{
        .count = static_cast<std::uint32_t>(page.size()),
        .first_id = "arch-" + std::to_string(next_),
        .complete = next_ == pages_.size() && !hang_};
  }
  // Succeeds with no entries, so missing avatars do not count as an error in these tests.
  rt::Task<base::Result<std::map<std::string, std::string>>> contact_avatars(
      std::vector<std::string>) override {
    co_return std::map<std::string, std::string>{};
  }
  void fetch_contact_avatar(std::string) override {}
  void fetch_contact_languages(std::string) override {}

  std::vector<std::map<std::string, std::string>> queries;

 private:
  std::vector<std::vector<XmppMessage>> pages_;
  bool hang_ = false;
  // Index of the next page to serve. It lives in the archive object, so it carries on across
  // several fetches that share the archive.
  std::size_t next_ = 0;
};

// The source itself fails, so no archive query is possible and what a fetch returns has to come
// from the stored rows.
fetch::HistorySessionSource offline_source() {
  return []() -> base::Result<std::shared_ptr<fetch::HistorySession>> {
    return base::fail("no active XMPP session");
  };
}

// The lambda keeps shared ownership and hands out the same object each time, so successive fetches
// continue through the script and add to one queries list.
fetch::HistorySessionSource archive_source(std::shared_ptr<ScriptedArchive> archive) {
  return [archive]() -> base::Result<std::shared_ptr<fetch::HistorySession>> { return archive; };
}

// Builds a new fetcher for each call, so nothing is remembered between pages except what the
// caller puts into the request. There is no event bus here; publishing is covered by the command
// tests. execute() is called on an rvalue, which uses the fetcher up, and block_on returns only
// when it is done, so the local outlives the task.
base::Result<fetch::HistoryFetchResult> run_fetch(
    fetch::HistoryFetchRequest request, fetch::HistorySessionSource source,
    std::chrono::milliseconds budget = fetch::kInitialArchiveBudget) {
  fetch::HistoryFetcher fetcher(std::move(request),
                                fetch::CommandActorCtx{.account = kHistoryAccount,
                                                       .event_bus = std::nullopt,
                                                       .session = std::move(source),
                                                       .archive_budget = budget});
  return rt::test_support::block_on(database_loop().executor(), std::move(fetcher).execute());
}

// The next older page's request from the previous result.
fetch::HistoryFetchRequest older_than(const std::string& chat, const fetch::HistoryFetchResult& r,
                                      std::int32_t size) {
  // The timestamp alone cannot say where to resume when several rows share it, so before_uid goes
  // along to mark the exact row. archive_cursor and archive_complete carry the server side of the
  // paging in the same way.
  return fetch::HistoryFetchRequest{.before_ts = r.oldest_ts,
                                    .kind = fetch::Older{},
                                    .chat_jid = chat,
                                    .archive_cursor = r.archive_cursor,
                                    .before_uid = r.before_uid,
                                    .page_size = size,
                                    .archive_complete = r.archive_complete};
}

// Absent messages and an empty list both give an empty vector; a test that cares about the
// difference has to look at messages itself.
std::vector<std::string> ids_of(const fetch::HistoryFetchResult& result) {
  std::vector<std::string> ids;
  if (result.messages) {
    for (const XmppMessage& row : *result.messages) ids.push_back(row.id);
  }
  return ids;
}

// All seven rows share the timestamp 500, so only before_uid can separate the pages. In pages of
// three they split into eq5 to eq7, eq2 to eq4 and eq1, with each page listed oldest first.
TEST(HistoryFetcher, PagesOfEqualTimestampsGiveEveryRowOnceNewestPageFirst) {
  const std::string chat = "bob@equal-ts";
  for (int i = 1; i <= 7; ++i) store_history(history_row(chat, "eq" + std::to_string(i), 500));
  auto first =
      run_fetch({.kind = fetch::Initial{}, .chat_jid = chat, .page_size = 3}, offline_source());
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"eq5", "eq6", "eq7"}));
  auto second = run_fetch(older_than(chat, *first, 3), offline_source());
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"eq2", "eq3", "eq4"}));
  auto third = run_fetch(older_than(chat, *second, 3), offline_source());
  ASSERT_TRUE(third);
  EXPECT_EQ(ids_of(*third), (std::vector<std::string>{"eq1"}));
  // One row where three were asked for means the store has nothing older. With no session to ask,
  // nothing may be reported as still loading either.
  EXPECT_TRUE(third->local_exhausted);
  EXPECT_FALSE(third->server_loading);
}

// The store holds g5 to g10 at 500 to 1000 and the archive brings g1 to g4 at 100 to 400. In pages
// of four that makes 4, 4 and 2 rows, each seen once.
TEST(HistoryFetcher, RowsTheArchiveBringsFillTheGapWithoutSkippingAStoredRow) {
  const std::string chat = "bob@gap";
  for (int i = 5; i <= 10; ++i) store_history(history_row(chat, "g" + std::to_string(i), 100 * i));
  std::vector<XmppMessage> archived;
  for (int i = 1; i <= 4; ++i)
    archived.push_back(history_row(chat, "g" + std::to_string(i), 100 * i));
  // One page and no hang: the first query stores g1 to g4 and is answered as complete.
  auto archive =
      std::make_shared<ScriptedArchive>(std::vector<std::vector<XmppMessage>>{archived}, false);
  std::vector<std::string> seen;
  auto page = run_fetch({.kind = fetch::Initial{}, .chat_jid = chat, .page_size = 4},
                        archive_source(archive));
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"g7", "g8", "g9", "g10"}));
  // The older page takes g5 and g6 from the store, then what the archive stored next to them.
  page = run_fetch(older_than(chat, *page, 4), archive_source(archive));
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"g5", "g6", "g3", "g4"}));
  // The cursor names the oldest row handed out, g3 at 300, and not g5, which stands first in the
  // list. Paging on from g5 would give g3 and g4 a second time.
  EXPECT_EQ(page->before_uid, "g3");
  EXPECT_EQ(page->oldest_ts, 300);
  page = run_fetch(older_than(chat, *page, 4), archive_source(archive));
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"g1", "g2"}));
  // The last page is the end on both sides: the archive has answered complete and the store has no
  // older row.
  EXPECT_TRUE(page->archive_complete && page->local_exhausted);
  ASSERT_FALSE(archive->queries.empty());
  EXPECT_EQ(archive->queries[0].at("mam_with"), chat);
  // The archive is paged by stanza id, not by the row's own id: the query asks for what lies
  // before g5, the oldest row stored at that point.
  EXPECT_EQ(archive->queries[0].at("rsm_before"), "s-g5");
}

// Each kind of request treats an unusable cursor in its own way: Older starts over, Newer gives an
// error, and Window succeeds without messages.
TEST(HistoryFetcher, CursorsThatNameNothingUsable) {
  const std::string chat = "bob@cursors";
  for (int i = 1; i <= 3; ++i) store_history(history_row(chat, "c" + std::to_string(i), 100 * i));
  // Lies in time between c1 at 100 and c2 at 200 but in another chat, so a lookup that ignored the
  // chat would show it.
  store_history(history_row("carol@cursors", "other", 150));

  // A deleted local cursor starts again at the newest rows; rows are not repeated.
  auto restarted =
      run_fetch({.kind = fetch::Older{}, .chat_jid = chat, .before_uid = "deleted", .page_size = 2},
                offline_source());
  ASSERT_TRUE(restarted);
  EXPECT_EQ(ids_of(*restarted), (std::vector<std::string>{"c2", "c3"}));

  // Unlike an older page, a newer page has no sensible place to start over from, so the missing id
  // is reported by name.
  auto newer =
      run_fetch({.kind = fetch::Newer{"gone"}, .chat_jid = chat, .page_size = 2}, offline_source());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().to_string(), "newer history cursor gone is no longer stored");

  // The row exists, only not in this chat. The result is a success whose messages are absent,
  // which is why messages is tested directly and not through ids_of.
  auto elsewhere = run_fetch({.kind = fetch::Window{"other"}, .chat_jid = chat, .page_size = 2},
                             offline_source());
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->messages);

  // A page size of 1 does not narrow the window: the neighbours on both sides of c2 come too. As
  // c3 is the newest row, there is no newer cursor to leave behind.
  auto window =
      run_fetch({.kind = fetch::Window{"c2"}, .chat_jid = chat, .page_size = 1}, offline_source());
  ASSERT_TRUE(window);
  EXPECT_EQ(ids_of(*window), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(window->before_uid, "c1");
  EXPECT_FALSE(window->newer_cursor);

  // A negative page size ends before the archive is involved: no rows, nothing loading, and an
  // empty query list.
  auto archive = std::make_shared<ScriptedArchive>(std::vector<std::vector<XmppMessage>>{}, false);
  auto negative =
      run_fetch({.kind = fetch::Initial{}, .chat_jid = "bob@empty-neg", .page_size = -1},
                archive_source(archive));
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->messages);
  EXPECT_FALSE(negative->server_loading);
  EXPECT_TRUE(archive->queries.empty());
}

// Both cases end by the budget, and only the rows stored by then differ. With none, the result
// says the server is still loading; with b1 and b2 it gives those two, though five were asked for,
// and does not.
TEST(HistoryFetcher, AnArchiveThatOutlastsTheBudgetGivesWhatWasStoredMeanwhile) {
  const struct {
    std::string chat;
    std::size_t archived;  // rows stored before the archive stops answering
    std::vector<std::string> ids;
    bool server_loading;
  } cases[] = {
      {"bob@budget-none", 0, {}, true},
      {"bob@budget-some", 2, {"b1", "b2"}, false},
  };
  for (const auto& c : cases) {
    std::vector<XmppMessage> page;
    for (std::size_t i = 1; i <= c.archived; ++i) {
      page.push_back(history_row(c.chat, "b" + std::to_string(i), 100 * static_cast<int>(i)));
    }
    std::vector<std::vector<XmppMessage>> pages;
    // An empty page is left out because it would be served as an answer with a count of 0. With no
    // pages at all, the very first query waits.
    if (!page.empty()) pages.push_back(page);
    auto archive = std::make_shared<ScriptedArchive>(pages, true);
    auto result = run_fetch({.kind = fetch::Initial{}, .chat_jid = c.chat, .page_size = 5},
                            archive_source(archive), std::chrono::milliseconds(200));
    ASSERT_TRUE(result) << c.chat;
    EXPECT_EQ(ids_of(*result), c.ids) << c.chat;
    EXPECT_EQ(result->server_loading, c.server_loading) << c.chat;
    // Running out of time says nothing about the end of the archive, so it must not be marked
    // complete in either case.
    EXPECT_FALSE(result->archive_complete);
  }
}

// Reactions are looked up by a message's own id, then its origin id, then its stanza id, and an
// entry that yields no reactions does not stop the search. rx1 therefore ends up with A from
// "s-rx1", and rx2 keeps B although "o-rx2" holds C.
TEST(HistoryFetcher, AReactionStoredUnderAnyIdIsChosenInIdOriginStanzaOrder) {
  const std::string chat = "bob@reactions";
  XmppMessage first = history_row(chat, "rx1", 100);
  XmppMessage second = history_row(chat, "rx2", 200);
  second.origin_id = "o-rx2";
  store_history(first);
  store_history(second);
  // Writes the row with plain SQL so that the reactions column can hold text that is not a JSON
  // list.
  const auto react = [&](const std::string& target, const std::string& emojis) {
    exec(
        "INSERT INTO message_reactions (account, chat_id, target_id, sender, emojis_json) "
        "VALUES ('" +
        std::string(kHistoryAccount) + "', '" + chat + "', '" + target + "', 'carol@hist', '" +
        emojis + "')");
  };
  react("rx1", "not a list");  // the id's entry has no reactions...
  react("s-rx1", "[\"A\"]");   // ...so the stanza id's wins
  react("rx2", "[\"B\"]");     // the id wins over the origin id
  react("o-rx2", "[\"C\"]");
  auto result =
      run_fetch({.kind = fetch::Initial{}, .chat_jid = chat, .page_size = 5}, offline_source());
  ASSERT_TRUE(result && result->messages);
  ASSERT_EQ(result->messages->size(), 2u);
  EXPECT_TRUE((*result->messages)[0].has_reactions);
  // Looks only for the emoji inside the reactions text, so the test does not depend on how the
  // rest of it is laid out.
  EXPECT_NE((*result->messages)[0].reactions.find("A"), std::string::npos);
  EXPECT_NE((*result->messages)[1].reactions.find("B"), std::string::npos);
}

// dave is in the room now and comes first; absent nicks follow, the most recently seen first, at
// most fifty of them.
TEST(HistoryFetcher, RecentlySeenAbsentOccupantsAreOfferedUpToFifty) {
  const std::string room = "room@muc.nicks";
  exec("INSERT INTO chats (id, account, name, is_group) VALUES ('" + room + "', '" +
       kHistoryAccount + "', 'Room', 1)");
  exec("INSERT INTO muc_occupants (account, room_jid, nick) VALUES ('" +
       std::string(kHistoryAccount) + "', '" + room + "', 'dave')");
  // Read once, so the offsets below keep their distances to each other however long the inserts
  // take.
  const std::int64_t now = tessarin_core::time::now_unix();
  const auto seen = [&](const std::string& id, const std::string& nicks, std::int64_t when) {
    exec(
        "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json, "
        "last_seen_at) VALUES ('" +
        std::string(kHistoryAccount) + "', '" + room + "', '" + id + "', '" + nicks + "', " +
        std::to_string(when) + ")");
  };
  // 31 days back, which is too old to be offered as a nick, though the identity itself is still
  // returned.
  seen("old", "[\"gone\"]", now - 31 * 86400);
  seen("dave-now", "[\"dave\"]", now - 10);
  // dave is listed already as present, so this entry adds only david.
  seen("dave-before", "[\"dave\", \"david\"]", now - 20);
  // Each one was seen a second before the previous one, which fixes the order as n0, n1, n2 and so
  // on.
  for (int i = 0; i < 55; ++i) {
    seen("many" + std::to_string(i), "[\"n" + std::to_string(i) + "\"]", now - 100 - i);
  }
  auto result =
      run_fetch({.kind = fetch::Initial{}, .chat_jid = room, .page_size = 5}, offline_source());
  ASSERT_TRUE(result);
  const std::vector<std::string>& nicks = result->mention_nicks;
  // One present nick plus fifty absent ones. david takes the first absent place, which leaves 49
  // for n0 to n48, so index 50 is n48 and n49 to n54 are cut off.
  ASSERT_EQ(nicks.size(), 51u);
  EXPECT_EQ(nicks[0], "dave");
  EXPECT_EQ(nicks[1], "david");
  EXPECT_EQ(nicks[50], "n48");
  EXPECT_EQ(std::ranges::count(nicks, std::string("gone")), 0);
  ASSERT_TRUE(result->mention_identities);
  // Identities are limited neither by age nor by the fifty: old, the two dave entries and the 55
  // others make 58.
  EXPECT_EQ(result->mention_identities->size(), 58u);
}

// A cancelled fetch must end with an error and write nothing back to the paging, so that the same
// page can be asked for again later.
TEST(HistoryPageCommand, ASuspendCancelsTheFetchAndLeavesThePagingAsItWas) {
  MessagingHarness harness;
  harness.set_account(kHistoryAccount);
  auto archive = std::make_shared<ScriptedArchive>(std::vector<std::vector<XmppMessage>>{}, true);
  harness.on_actor([&](tessarin_app::commands::CommandActor& a) {
    a.history_session = archive_source(archive);
    a.paging["bob@suspend"].archive_cursor = "kept";
  });
  auto address = harness.address();
  // Spawned rather than awaited, because the test has to act while the request is still waiting.
  auto asking = rt::spawn(harness.worker(), address.send(messages::RequestChatHistory{
                                                .chat = *ChatId::from_str("bob@suspend"),
                                                .limit = 5,
                                                .kind = messages::HistoryLoadKind::Older}));
  // Waits until the fetch is inside the archive query, so that the cancel hits a running request
  // and not one that has yet to start.
  ASSERT_TRUE(rt::test_support::eventually([&] { return !archive->queries.empty(); }));
  harness.on_actor([](tessarin_app::commands::CommandActor& a) { a.request_cancel.cancel(); });
  auto reply = rt::test_support::block_on(harness.worker(), std::move(asking).join());
  // Three layers: the join and the send must both succeed, and only the handler's own result, the
  // innermost one, may be the error.
  ASSERT_TRUE(reply && *reply);
  ASSERT_FALSE(**reply);
  EXPECT_EQ((**reply).error().to_string(), "history fetch cancelled by suspend");
  harness.on_actor([](tessarin_app::commands::CommandActor& a) {
    EXPECT_EQ(a.paging.at("bob@suspend").archive_cursor, "kept");
  });
}

// The requests carry no cursor, so the second page can be right only if the actor moved its own
// paging after the first.
TEST(HistoryPageCommand, PagesArePublishedAndCountedAndMoveThePaging) {
  const std::string chat = "bob@page-cmd";
  for (int i = 1; i <= 3; ++i) store_history(history_row(chat, "p" + std::to_string(i), 100 * i));
  MessagingHarness harness;
  harness.set_account(kHistoryAccount);
  harness.on_actor(
      [](tessarin_app::commands::CommandActor& a) { a.history_session = offline_source(); });
  auto page = harness.send(messages::RequestChatHistory{
      .chat = *ChatId::from_str(chat), .limit = 2, .kind = messages::HistoryLoadKind::Initial});
  ASSERT_TRUE(page && *page);
  // Two of the three rows fit the limit; p1 is still to come, so the history is not exhausted.
  EXPECT_EQ(**page, (messages::HistoryPageResult{.received = 2, .exhausted = false}));
  // The stored rows go out once before the archive would be asked, and once with the reply.
  const auto history_events = [&] {
    return harness.events().of<tessarin_proto::events::MessageHistoryReceived>();
  };
  // Events reach the collector on their own time and may trail the reply, hence the polling before
  // they are counted.
  ASSERT_TRUE(rt::test_support::eventually([&] { return history_events().size() == 2; }));
  EXPECT_EQ(history_events().back().messages.size(), 2u);
  auto older = harness.send(messages::RequestChatHistory{
      .chat = *ChatId::from_str(chat), .limit = 2, .kind = messages::HistoryLoadKind::Older});
  ASSERT_TRUE(older && *older);
  EXPECT_EQ((**older).received, 1u);
  // The older page adds a single event, from two to three, and it holds p1 alone.
  ASSERT_TRUE(rt::test_support::eventually([&] { return history_events().size() == 3; }));
  const auto last = history_events().back();
  ASSERT_EQ(last.messages.size(), 1u);
  EXPECT_EQ(last.messages[0].id, "p1");
}

TEST(HistoryRowsCommands, AWindowLeavesTheNewerCursorThatTheNextNewerPageFollows) {
  const std::string chat = "bob@window-cmd";
  for (int i = 1; i <= 14; ++i) {
    store_history(history_row(chat, "w" + std::to_string(i), 100 * i));
  }
  MessagingHarness harness;
  harness.set_account(kHistoryAccount);
  harness.on_actor(
      [](tessarin_app::commands::CommandActor& a) { a.history_session = offline_source(); });
  const ChatId id = *ChatId::from_str(chat);
  // No window has been opened for this chat, so there is no newer cursor to follow; the answer is
  // an empty page already at the latest row.
  auto none = harness.send(messages::RequestNewerHistory{.chat = id, .limit = 5});
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((**none).reached_latest && (**none).messages.empty());

  auto window =
      harness.send(messages::RequestHistoryWindow{.chat = id, .target = "w2", .limit = 5});
  ASSERT_TRUE(window && *window);
  EXPECT_EQ((**window).messages.size(), 12u);  // w1, the anchor w2 and ten after it
  // The window ends at w12, so w13 and w14 are still newer and the actor keeps a cursor for them.
  EXPECT_FALSE((**window).reached_latest);
  auto newer = harness.send(messages::RequestNewerHistory{.chat = id, .limit = 5});
  ASSERT_TRUE(newer && *newer);
  // Only two rows are left for a limit of five, which is how the page knows that it has reached
  // the latest one.
  ASSERT_EQ((**newer).messages.size(), 2u);
  EXPECT_EQ((**newer).messages[0].id, "w13");
  EXPECT_TRUE((**newer).reached_latest);
  // With the newest row handed out, a further request gives an empty page instead of repeating w13
  // and w14.
  auto after = harness.send(messages::RequestNewerHistory{.chat = id, .limit = 5});
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((**after).reached_latest && (**after).messages.empty());
}

// A quote may name the message by its origin id or its own id. A target that is not found is a
// successful answer without a body, not an error.
TEST(HistoryRowsCommands, AReplyQuoteIsFoundByTheIdsItsChatUses) {
  const std::string chat = "bob@quote";
  XmppMessage captioned = history_row(chat, "q1", 100);
  // With the text empty, the quoted body has to come from the caption.
  captioned.text.clear();
  captioned.caption = "a caption";
  captioned.sender_name = "Bob";
  captioned.origin_id = "o-q1";
  store_history(captioned);
  MessagingHarness harness;
  harness.set_account(kHistoryAccount);
  const ChatId id = *ChatId::from_str(chat);
  const struct {
    std::string target;
    std::optional<messages::ReplyContextBody> body;
  } cases[] = {
      {"o-q1", messages::ReplyContextBody{.sender_name = "Bob", .text = "a caption"}},
      {"q1", messages::ReplyContextBody{.sender_name = "Bob", .text = "a caption"}},
      {"s-q1", std::nullopt},  // a one-to-one chat is not searched by stanza id
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto body =
        harness.send(messages::RequestReplyBodyFromHistory{.chat = id, .target_id = c.target});
    ASSERT_TRUE(body && *body) << c.target;
    EXPECT_EQ(**body, c.body) << c.target;
  }
}

}  // namespace history_fetch_test
}  // namespace
