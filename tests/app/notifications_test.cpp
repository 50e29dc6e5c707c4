// The notifications actor and its decisions against the stand-in notification service on a
// private bus, with the application database, the settings and the once-only store in throw-away
// directories, and the runtime's clock paused so that the buffer and clear timers fire only when
// a test moves time on.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dbus/notification_service.hpp"
#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_app/chat/state/messages.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_app/notifications/posting.hpp"
#include "tessarin_app/notifications/requests.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_data/db/subscriptions.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace {
namespace notifications_test {

using namespace std::chrono_literals;
using tessarin_core::enums::NotificationSetting;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;
using tessarin_test::dbus::NotificationServiceTest;
namespace app = tessarin_app::notifications;
namespace events = tessarin_proto::events;

// The context takes both forms: the full JID with its resource and the bare one. The database rows
// these tests insert use the bare form as their account.
constexpr std::string_view kOwnJid = "me@x/phone";
constexpr std::string_view kAccount = "me@x";

// The application database is opened once a process: its directories live as long as the run.
class ProcessDirs : public ::testing::Environment {
 public:
  // Creates the directories before the first test runs, so they are in place when the first
  // coroutine opens the database.
  void SetUp() override { dirs_ = std::make_unique<tessarin_core::test_support::XdgDirs>(); }
  void TearDown() override { dirs_.reset(); }

 private:
  std::unique_ptr<tessarin_core::test_support::XdgDirs> dirs_;
};
// The initialiser registers the environment during static initialisation, ahead of RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so it must not be deleted here, and nothing reads the
// variable, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kProcessDirs =
    ::testing::AddGlobalTestEnvironment(new ProcessDirs);

XmppMessage incoming(std::string chat, std::string stanza_id, std::string text,
                     std::string kind = "chat", std::string sender = "") {
  // The stanza id is copied into id here and moved from on the next line, so these two steps must
  // keep their order.
  XmppMessage message{.id = stanza_id, .chat_id = ChatId::from_str(chat).value()};
  message.stanza_id = std::move(stanza_id);
  message.text = std::move(text);
  message.kind = std::move(kind);
  message.sender_id = MessageSender::from_str(sender.empty() ? chat : sender).value();
  return message;
}

// Sets just the id; a test fills in the setting, group flag or nick it is about, and the other
// fields keep their defaults.
XmppChat chat_record(std::string chat) {
  return XmppChat{.id = ChatId::from_str(chat).value()};
}

// Both parameters are taken by value so that they live in the coroutine frame: the shared pointer
// keeps the map alive while the task is suspended, even if the context that started it is gone. An
// unknown chat gives nullopt, a known one a copy of its record.
rt::Task<std::optional<XmppChat>> find_chat_record(
    std::shared_ptr<std::map<std::string, XmppChat>> records, ChatId id) {
  auto found = records->find(id.str());
  if (found == records->end()) co_return std::nullopt;
  co_return found->second;
}

// Runs one or more statements separated by semicolons. Errors become exceptions, so a broken setup
// statement cannot pass unnoticed. The closure may refer to text because the coroutine, and with
// it the parameter, stays alive until the awaited run is over.
rt::Task<void> exec_sql(std::string text) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) throw std::runtime_error(pool.error().to_string());
  auto ran = co_await pool->run([&](SQLite::Database& db) -> base::Result<void> {
    db.exec(text);
    return base::ok();
  });
  if (!ran) throw std::runtime_error(ran.error().to_string());
}

// Reads the ids in ascending order, so callers can compare the result with a plain list such as
// {10, 11}, whatever order the rows were written in.
rt::Task<std::vector<std::uint32_t>> read_recorded_ids() {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) throw std::runtime_error(pool.error().to_string());
  auto ids =
      co_await pool->run([](SQLite::Database& db) -> base::Result<std::vector<std::uint32_t>> {
        return tessarin_data::db::sql::collect(
            db, "SELECT notification_id FROM sailfish_notifications ORDER BY notification_id",
            [](SQLite::Statement& row) {
              return static_cast<std::uint32_t>(row.getColumn(0).getInt64());
            });
      });
  co_return ids.value();
}

class Notifications : public NotificationServiceTest {
 protected:
  // The database, the once-only store and the settings are shared by the whole process, so what an
  // earlier test left must be cleared here. Without this, a stored key or a subscription request
  // from one test would silence a card in the next.
  void SetUp() override {
    NotificationServiceTest::SetUp();
    sql("DELETE FROM sailfish_notifications; DELETE FROM subscription_requests;"
        " DELETE FROM roster; DELETE FROM disco_cache; DELETE FROM push_gateways;"
        " DELETE FROM chats");
    // Removing a file that does not exist is no error, so this also works when nothing has been
    // marked as seen yet.
    std::filesystem::remove(tessarin_core::notify_seen::store_path());
    tessarin_core::settings::set_notifications_enabled(true);
    tessarin_core::settings::set_attention_enabled(true);
    ASSERT_TRUE(run(tessarin_app::chat::state::store_notifications_suppressed(false)));
  }

  void sql(std::string text) { run(exec_sql(std::move(text))); }

  // The lookup captures the shared pointer by value, so a context made earlier still sees what a
  // test later puts in records_, and the map outlives the fixture's own use of it.
  app::NotificationContext context() {
    return app::NotificationContext{.own_jid = std::string(kOwnJid),
                                    .own_bare_jid = std::string(kAccount),
                                    .chat_state = [records = records_](ChatId id) {
                                      return find_chat_record(records, std::move(id));
                                    }};
  }

  // The messages of the log lines that begin with `start`.
  std::vector<std::string> lines_with(std::string_view start) const {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      // The text is looked for anywhere in the line and what precedes it is cut off, so expected
      // values can be written without the logger's prefix. Lines without it are skipped.
      const auto at = line.find(start);
      if (at == std::string::npos) continue;
      // Everything from the match to the end is kept except trailing newlines, so callers compare
      // the full message, not just its start.
      std::string message = line.substr(at);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      found.push_back(std::move(message));
    }
    return found;
  }

  // The store is a JSON object whose member names are the keys of the messages marked as seen. The
  // values are ignored, and the names come out sorted, not in the order they were added.
  std::vector<std::string> stored_keys() const {
    std::vector<std::string> keys;
    const auto text =
        tessarin_core::test_support::read_text(tessarin_core::notify_seen::store_path());
    // Parsing an empty text would throw, so a store without content counts as having no keys.
    if (text.empty()) return keys;
    const auto json = nlohmann::json::parse(text);
    for (const auto& [key, at] : json.items()) keys.push_back(key);
    return keys;
  }

  // Chat records by bare chat id, shared with the lookups made by context(). Empty at the start of
  // a test, which means that no chat has a record.
  std::shared_ptr<std::map<std::string, XmppChat>> records_ =
      std::make_shared<std::map<std::string, XmppChat>>();
};

// ---- The decision ----

struct DecisionCase {
  std::string name;
  XmppMessage message;
  // Without a value the lookup finds no record for the chat, and the decision has to rely on the
  // message and the database.
  std::optional<XmppChat> record;
  // The "notify: " line the decision writes, empty when it writes none.
  std::string line;
  bool posts = false;
};

// The cases run in order against one once-only store, and the last one depends on the first: it
// repeats stanza "s1" of chat a@x, which was let through before.
TEST_F(Notifications, DecisionRules) {
  sql("INSERT INTO push_gateways (account, domain) VALUES ('me@x', 'gw.x');"
      "INSERT INTO disco_cache (entity, node, features_json) VALUES"
      " ('closed@conf.x', '', '[\"muc_membersonly\"]'), ('open@conf.x', '', '[\"muc_public\"]')");
  auto outgoing = incoming("a@x", "s-out", "hi");
  outgoing.is_outgoing = true;
  auto feedback = incoming("a@x", "s-feedback", "Invitation received");
  feedback.is_client_feedback = true;
  // A setting in the chat's record takes precedence over the default for a direct chat, which
  // would otherwise be "always".
  auto never = chat_record("n@x");
  never.notification_setting = NotificationSetting::Never;
  // The text "mimi: look" holds the room nick from this record. That makes it a mention, so it
  // passes although the public room is set to on-mention.
  auto nick = chat_record("open@conf.x");
  nick.is_group = true;
  nick.room_nick = "mimi";
  auto mentioned =
      incoming("open@conf.x", "s-mention", "mimi: look", "groupchat", "open@conf.x/bo");
  // The message of this case has the kind "chat", so is_group=true in its line can come only from
  // the record.
  auto room_by_record = chat_record("closed@conf.x");
  room_by_record.is_group = true;

  const std::vector<DecisionCase> cases = {
      {"direct chat without setting", incoming("a@x", "s1", "hi"), std::nullopt,
       "notify: posting chat=a@x setting=always is_group=false", true},
      {"outgoing", outgoing, std::nullopt, "", false},
      {"client feedback", feedback, std::nullopt, "", false},
      {"gateway chat", incoming("gw.x", "s2", "code 1234"), std::nullopt, "", false},
      {"gateway sender", incoming("b@x", "s3", "hi", "chat", "gw.x/bot"), std::nullopt, "", false},
      {"chat set to never", incoming("n@x", "s4", "hi"), never,
       "notify: suppressed chat=n@x setting=never is_group=false is_mention=false", false},
      {"room of unknown privacy", incoming("r@conf.x", "s5", "hi", "groupchat", "r@conf.x/bo"),
       std::nullopt,
       "notify: suppressed chat=r@conf.x setting=on-mention is_group=true is_mention=false", false},
      {"public room", incoming("open@conf.x", "s6", "hi", "groupchat", "open@conf.x/bo"),
       std::nullopt,
       "notify: suppressed chat=open@conf.x setting=on-mention is_group=true is_mention=false",
       false},
      {"members-only room", incoming("closed@conf.x", "s7", "hi", "groupchat", "closed@conf.x/bo"),
       std::nullopt, "notify: posting chat=closed@conf.x setting=always is_group=true", true},
      {"group by its record", incoming("closed@conf.x", "s8", "hi"), room_by_record,
       "notify: posting chat=closed@conf.x setting=always is_group=true", true},
      {"mention in a public room", mentioned, nick,
       "notify: posting chat=open@conf.x setting=on-mention is_group=true", true},
      {"already seen", incoming("a@x", "s1", "hi"), std::nullopt, "notify: already seen chat=a@x",
       false},
  };
  for (const auto& c : cases) {
    // Records and log are reset for every case, so neither a setting nor a line from the case
    // before can affect this one. The once-only store is kept on purpose for the repeated message.
    records_->clear();
    if (c.record) records_->insert_or_assign(c.record->id.str(), *c.record);
    log_.restart();
    auto decided = run(app::notification_for_message(context(), c.message));
    EXPECT_EQ(decided.has_value(), c.posts) << c.name;
    const auto lines = lines_with("notify: ");
    if (c.line.empty()) {
      // The streamed text is evaluated only if the expectation fails, which means there is at
      // least one line for front() to return.
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    }
    if (decided) EXPECT_EQ(decided->message, c.message) << c.name;
  }
  // Only what was let through is marked as seen.
  EXPECT_EQ(stored_keys().size(), 4u);
}

TEST_F(Notifications, WithoutTheChatStateDecisionsUseTheDefaults) {
  // With no lookup at all the message kind decides: the direct chat falls back to "always" and
  // posts, the room falls back to on-mention and stays silent because "hi" mentions nobody.
  auto without = context();
  without.chat_state = nullptr;
  EXPECT_TRUE(run(app::notification_for_message(without, incoming("a@x", "s1", "hi"))));
  EXPECT_FALSE(run(app::notification_for_message(
      without, incoming("r@conf.x", "s2", "hi", "groupchat", "r@conf.x/bo"))));
}

TEST_F(Notifications, DecisionsUseTheChatStateActorsRecords) {
  // The room has no cached features, so it falls back to on-mention. Its message has the kind
  // "chat", which leaves the is_group column as the source of its group status.
  sql("INSERT INTO chats (id, account, name, is_group) VALUES ('n@x', 'me@x', 'Nora', 0),"
      " ('room@conf.x', 'me@x', 'Room', 1), ('p@x', 'me@x', 'Pia', 0)");
  rt::Arbiter worker{"worker"};
  auto chat_state_actor = std::make_unique<tessarin_app::chat::state::ChatStateActor>();
  // The account has to be set before the start, because the actor object is handed over to the
  // runtime there and can be reached only through its address afterwards.
  chat_state_actor->account = std::string(kAccount);
  auto chat_state = rt::start(worker.executor(), std::move(chat_state_actor));
  // This coroutine lambda captures nothing and takes the address as a parameter: parameters are
  // copied into the coroutine frame, whereas captures would be lost with the lambda object.
  auto setting = [](rt::Addr<tessarin_app::chat::state::ChatStateActor> actor) -> rt::Task<bool> {
    auto sending = actor.send(tessarin_app::chat::state::messages::SetNotificationSetting{
        .chat_id = "n@x", .setting = NotificationSetting::Never});
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  };
  // Waits for the actor's answer, so the setting for n@x is in force before the flush asks for the
  // record.
  ASSERT_TRUE(rt::test_support::block_on(worker.executor(), setting(chat_state)));

  auto from_actor = context();
  from_actor.chat_state = app::chat_records_from(chat_state);
  std::vector<app::Notifiable> items = {
      incoming("n@x", "1", "hi"), incoming("room@conf.x", "2", "hi"), incoming("p@x", "3", "hi")};
  ASSERT_TRUE(run(app::flush_notifications(std::move(items), from_actor, false)));
  EXPECT_EQ(lines_with("notify: "),
            (std::vector<std::string>{
                "notify: suppressed chat=n@x setting=never is_group=false is_mention=false",
                "notify: suppressed chat=room@conf.x setting=on-mention is_group=true "
                "is_mention=false",
                "notify: posting chat=p@x setting=always is_group=false"}));
  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The title is the name from the chat's record. In tests without a record the JID stands there
  // instead.
  EXPECT_EQ(calls[0].summary, "Pia");
}

// ---- Posting ----

TEST_F(Notifications, OneCardPerChatInFirstSeenOrder) {
  std::vector<app::Notifiable> items = {incoming("a@x", "1", "one"), incoming("b@x", "2", "two"),
                                        incoming("a@x", "3", "three"),
                                        incoming("a@x", "4", "four")};
  // a@x is seen first and collects messages 1, 3 and 4, so its card comes first and gives the
  // count. b@x has a single message, whose text becomes the body.
  ASSERT_TRUE(run(app::flush_notifications(std::move(items), context(), false)));
  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "a@x");
  EXPECT_EQ(calls[0].body, "3 new messages");
  EXPECT_EQ(calls[1].summary, "b@x");
  EXPECT_EQ(calls[1].body, "two");
}

TEST_F(Notifications, SuppressedFlushPostsNothing) {
  // A channel post goes through the same queue as messages and counts in the number of dropped
  // items: two messages and one post make 3.
  tessarin_core::channel::ChannelPostNotice post{.channel_id = "xmpp:blog@x",
                                                 .channel_title = "Blog"};
  std::vector<app::Notifiable> items = {incoming("a@x", "1", "one"), post,
                                        incoming("b@x", "2", "two")};
  ASSERT_TRUE(run(app::flush_notifications(std::move(items), context(), true)));
  EXPECT_TRUE(fake_->notify_calls().empty());
  EXPECT_EQ(lines_with("notify: "),
            std::vector<std::string>{"notify: suppressed globally, dropping 3 item(s)"});
  // Suppression comes before the marking, so the dropped messages are not recorded as seen.
  EXPECT_TRUE(stored_keys().empty());
}

TEST_F(Notifications, AFailedPostForgetsWhatItDidNotShow) {
  // The first chat's card goes out; the second's fails, and the third chat is never reached.
  std::vector<app::Notifiable> items = {incoming("a@x", "1", "one"), incoming("b@x", "2", "two"),
                                        incoming("c@x", "3", "three"),
                                        incoming("b@x", "4", "four")};
  auto first = run(app::flush_notifications({items[0]}, context(), false));
  ASSERT_TRUE(first);
  fake_->answer_notify_with_text(true);
  auto failed = run(app::flush_notifications({items[1], items[2], items[3]}, context(), false));
  ASSERT_FALSE(failed);
  auto key = [&](std::size_t i) {
    return tessarin_core::notify_seen::message_key(std::get<XmppMessage>(items[i]));
  };
  // The failed flush held two messages for b@x and one for c@x. All three lose their marks,
  // including that of c@x, whose turn never came; the mark from the first flush stays.
  EXPECT_EQ(stored_keys(), std::vector<std::string>{key(0)});

  // Delivered again, they notify; the one shown before does not.
  fake_->answer_notify_with_text(false);
  // All four messages go in again. Message 1 is dropped as already seen; otherwise there would be
  // a fifth call.
  ASSERT_TRUE(run(app::flush_notifications(items, context(), false)));
  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 4u);  // a, the failed b, then b's and c's cards
  // Messages 2 and 4, both from b@x, are counted together again after the failure.
  EXPECT_EQ(calls[2].body, "2 new messages");
  EXPECT_EQ(calls[3].body, "three");
}

// ---- Contact requests and attention alerts ----

TEST_F(Notifications, ContactRequestsNotifyOncePerRequest) {
  struct Step {
    std::string jid;
    std::optional<std::string> nick;
    bool enabled = true;
    // Runs subscription_answered_task for the contact first, which lets a later request from the
    // same JID notify again.
    bool answered_before = false;
    std::string body;  // empty: nothing posted
  };
  // The steps build on each other. An empty nick falls back to the JID, and a repeated request
  // stays silent even with a new nick. The request of b@x arriving while notifications are off is
  // still remembered, so switching them on does not bring it up later. Once a@x has been answered,
  // its next request counts as new.
  const std::vector<Step> steps = {
      {"a@x", "", true, false, "a@x wants to add you as a contact"},
      {"a@x", "Ann", true, false, ""},
      {"b@x", "Bo", false, false, ""},
      {"b@x", "Bo", true, false, ""},
      {"a@x", "Ann", true, true, "Ann wants to add you as a contact"},
  };
  for (const auto& step : steps) {
    const auto before = fake_->notify_calls().size();
    if (step.answered_before) run(app::subscription_answered_task(std::string(kAccount), step.jid));
    run(app::contact_request_task(std::string(kAccount), step.jid, step.nick, step.enabled));
    const auto calls = fake_->notify_calls();
    if (step.body.empty()) {
      EXPECT_EQ(calls.size(), before) << step.jid;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << step.jid;
      EXPECT_EQ(calls.back().summary, "Contact request");
      EXPECT_EQ(calls.back().body, step.body);
    }
  }
}

TEST_F(Notifications, AttentionOnlyFromTheRosterOncePerWindow) {
  // Just friend@x is in the roster. The stranger is turned away for that reason, the friend's
  // first alert is shown, and the second falls within the throttle even though it carries a
  // different text.
  sql("INSERT INTO roster (account, jid, name) VALUES ('me@x', 'friend@x', 'Friend')");
  run(app::attention_task(std::string(kAccount), "stranger@x", "Stranger", ""));
  run(app::attention_task(std::string(kAccount), "friend@x", "Friend", ""));
  run(app::attention_task(std::string(kAccount), "friend@x", "Friend", "again"));
  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Friend");
  // An alert with an empty text gets this standard sentence as its body.
  EXPECT_EQ(calls[0].body, "Friend wants your attention");
  EXPECT_EQ(
      lines_with("attention from"),
      (std::vector<std::string>{"attention from non-roster stranger@x ignored",
                                "attention from friend@x ignored by the 10-minute throttle"}));
}

// ---- The actor ----

class NotificationsActor : public Notifications {
 protected:
  void SetUp() override {
    Notifications::SetUp();
    // A fatal failure in the base setup returns only from that function, so it has to be checked
    // before an actor is started on a half-made fixture.
    if (HasFatalFailure()) return;
    actor_ = rt::start<app::TessarinNotifications>(system_.executor());
    // Tells the actor its own JID, which contact requests need before they are accepted. The
    // settle that follows makes sure this is handled, and the chat lookup installed, before a test
    // begins.
    post(events::ConnectionChanged{.connected = true, .jid = std::string(kOwnJid)});
    settle();
  }

  // Wraps the payload as a shared application event and sends it without waiting. A test that
  // needs it handled calls settle() or advance() afterwards.
  template <class Payload>
  void post(Payload payload) {
    actor_->do_send(
        events::EventReceived{events::share_event(events::AppEvent{std::move(payload)})});
  }
  void receive(XmppMessage message) {
    post(events::MessageReceived{.message = std::move(message)});
  }

  // Returns once the actor has handled every message posted before.
  void settle() {
    // Awaiting the answer to one more message shows that those sent before it have been handled.
    // The message used also installs this fixture's chat lookup; repeating it changes nothing,
    // since it refers to the same map. If the actor has stopped, the send fails and this throws.
    auto barrier = [](rt::Addr<app::TessarinNotifications> actor,
                      app::ChatRecordSource source) -> rt::Task<void> {
      auto sending = actor.send(app::SetChatStateForNotifications{std::move(source)});
      auto sent = co_await std::move(sending);
      if (!sent) throw std::runtime_error(sent.error().to_string());
    };
    rt::test_support::block_on(system_.executor(), barrier(*actor_, context().chat_state));
  }

  // Waits for the effect of a timer that falls due when the clock moves on by `by`.
  void advance(rt::Duration by) {
    // The first settle lets the actor arm its timers at the present time; moving the clock before
    // that would make them fall due too late. A post started by a timer may still be under way on
    // return, so tests then wait with calls_reach() or recorded().
    settle();
    clock_.advance(by);
    settle();
  }

  // Waits until the cards the service shows are recorded as these ids.
  bool recorded(std::vector<std::uint32_t> ids) {
    // Compares the whole list, so the ids must be given in ascending order, and an empty list
    // waits until no card is left on record.
    return rt::test_support::eventually([&] { return run(read_recorded_ids()) == ids; });
  }

  // Satisfied by more calls than asked for, so tests that care about the exact number check it
  // separately afterwards.
  bool calls_reach(std::size_t count) {
    return rt::test_support::eventually([&] { return fake_->notify_calls().size() >= count; });
  }

  // Declared ahead of the arbiter and the actor's address, so the clock is paused before either
  // exists and is released after both are gone.
  rt::test_support::PausedClock clock_;
  rt::Arbiter system_{"xmpp-system"};
  std::optional<rt::Addr<app::TessarinNotifications>> actor_;
};

TEST_F(NotificationsActor, ABurstIsPostedAfterItsQuietPeriod) {
  for (int i = 0; i < 5; ++i) {
    // Messages arrive at 0, 1, 2, 3 and 4 seconds. Every gap is shorter than the quiet period of
    // 1500 ms, so each arrival puts the flush off again, and it falls due at 5.5 seconds: nothing
    // at 5.499, one card a millisecond later.
    if (i > 0) advance(1s);
    receive(incoming("a@x", "s" + std::to_string(i), "m" + std::to_string(i)));
  }
  advance(1499ms);
  EXPECT_TRUE(fake_->notify_calls().empty());
  advance(1ms);
  ASSERT_TRUE(calls_reach(1));

  advance(2s);
  receive(incoming("b@x", "s6", "later"));
  advance(1500ms);
  ASSERT_TRUE(calls_reach(2));
  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "5 new messages");
  EXPECT_EQ(calls[1].body, "later");
  // Own messages and history from the archive are not queued.
  auto own = incoming("a@x", "s7", "mine");
  own.is_outgoing = true;
  auto archived = incoming("a@x", "s8", "old");
  archived.is_from_archive = true;
  receive(own);
  receive(archived);
  // This message triggers a flush, which would also bring out the two before it had they been
  // queued.
  receive(incoming("c@x", "s9", "last"));
  advance(1500ms);
  ASSERT_TRUE(calls_reach(3));
  EXPECT_EQ(fake_->notify_calls().size(), 3u);
  EXPECT_EQ(fake_->notify_calls()[2].body, "last");
  // Five messages of the burst, "later" and "last" make seven; the outgoing and the archived one
  // leave no such line.
  EXPECT_EQ(lines_with("notify: queued chat=").size(), 7u);
}

TEST_F(NotificationsActor, CardsAreReplacedAndWithdrawn) {
  fake_->set_next_id(10);
  receive(incoming("a@x", "s1", "first"));
  advance(1500ms);
  ASSERT_TRUE(recorded({10}));

  // Three of these are for a@x and one for b@x. The card of a@x is replaced under its id 10, while
  // b@x gets a new card with the next id, 11.
  for (auto [chat, id] : {std::pair{"a@x", "s2"}, {"b@x", "s3"}, {"a@x", "s4"}, {"a@x", "s5"}}) {
    receive(incoming(chat, id, "text"));
  }
  advance(1500ms);
  ASSERT_TRUE(recorded({10, 11}));
  auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].body, "3 new messages");
  EXPECT_EQ(calls[1].replaces_id, 10u);
  EXPECT_EQ(calls[2].summary, "b@x");
  // Zero in this field asks the service for a new notification instead of a replacement.
  EXPECT_EQ(calls[2].replaces_id, 0u);

  // A chat read elsewhere: ten updates in the window withdraw its card once.
  for (int i = 0; i < 10; ++i) {
    post(events::ChatUnreadCountUpdated{.chat_id = "a@x", .unread_count = 0});
  }
  // An unread count above zero leaves the card alone, which is why id 11 survives the window.
  post(events::ChatUnreadCountUpdated{.chat_id = "b@x", .unread_count = 3});
  // The withdrawal comes 250 ms after the updates: nothing is closed at 249 ms, and the next
  // millisecond closes card 10 with a single call for ten updates.
  advance(249ms);
  EXPECT_TRUE(fake_->close_calls().empty());
  advance(1ms);
  ASSERT_TRUE(recorded({11}));
  EXPECT_EQ(fake_->close_calls(), std::vector<std::uint32_t>{10});

  // A chat set to never notify loses its card at once.
  actor_->do_send(
      app::ChatNotificationSettingChanged{.chat_id = "b@x", .setting = NotificationSetting::Never});
  // The clock is not moved here, so this withdrawal cannot depend on the window that applies to
  // read chats.
  ASSERT_TRUE(recorded({}));
  EXPECT_EQ(fake_->close_calls(), (std::vector<std::uint32_t>{10, 11}));

  // Suppression withdraws every card, and drops what comes while it holds.
  receive(incoming("c@x", "s6", "text"));
  advance(1500ms);
  ASSERT_TRUE(recorded({12}));
  actor_->do_send(app::NotificationsSuppressionChanged{.suppressed = true});
  ASSERT_TRUE(recorded({}));
  EXPECT_EQ(fake_->close_calls(), (std::vector<std::uint32_t>{10, 11, 12}));
  receive(incoming("d@x", "s7", "text"));
  advance(1500ms);
  // The log line shows that the flush has run. Checking the number of calls without waiting for it
  // could pass simply because the flush had not happened yet.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !lines_with("notify: suppressed globally").empty(); }));
  // One card for the first message, two from the mixed burst and one for c@x make four; d@x adds
  // none.
  EXPECT_EQ(fake_->notify_calls().size(), 4u);
}

TEST_F(NotificationsActor, TheStoredSuppressionHoldsAfterARestart) {
  actor_->do_send(events::Shutdown{});
  // The first actor must be gone before the flag is stored and a second one started, so that just
  // the new actor takes part in what follows.
  ASSERT_TRUE(rt::test_support::eventually([&] { return !actor_->connected(); }));
  // The setup stored false, so the suppression seen below can come only from this value, which the
  // new actor picks up without being sent any change.
  ASSERT_TRUE(run(tessarin_app::chat::state::store_notifications_suppressed(true)));

  actor_ = rt::start<app::TessarinNotifications>(system_.executor());
  receive(incoming("a@x", "s1", "text"));
  advance(1500ms);
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return lines_with("notify: suppressed globally") ==
           std::vector<std::string>{"notify: suppressed globally, dropping 1 item(s)"};
  }));
  EXPECT_TRUE(fake_->notify_calls().empty());

  // Switched off again: the next burst is shown.
  actor_->do_send(app::NotificationsSuppressionChanged{.suppressed = false});
  receive(incoming("a@x", "s2", "text"));
  advance(1500ms);
  EXPECT_TRUE(calls_reach(1));
}

TEST_F(NotificationsActor, ShutdownDropsTheQueue) {
  receive(incoming("a@x", "s1", "text"));
  // Makes sure the message is in the queue before the shutdown, since otherwise the test would not
  // show that a filled queue is dropped.
  settle();
  actor_->do_send(events::Shutdown{});
  ASSERT_TRUE(rt::test_support::eventually([&] { return !actor_->connected(); }));
  // Moves the clock directly, because advance() would call settle(), which throws once the actor
  // has stopped. Ten seconds is well past the quiet period of 1500 ms.
  clock_.advance(10s);
  EXPECT_TRUE(fake_->notify_calls().empty());
  EXPECT_TRUE(stored_keys().empty());
}

TEST_F(NotificationsActor, AFailingFlushIsLoggedAndKeepsNoMarks) {
  fake_->answer_notify_with_text(true);
  receive(incoming("a@x", "s1", "one"));
  receive(incoming("a@x", "s2", "two"));
  advance(1500ms);
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !lines_with("could not post notification: ").empty(); }));
  // Checked as soon as the log line appears, so this relies on the marks being taken back before
  // the failure is logged.
  EXPECT_TRUE(stored_keys().empty());
}

TEST_F(NotificationsActor, RequestsWaitForTheOwnJid) {
  // A change without a JID takes back the one announced in the setup, so the request that follows
  // finds the actor without an own JID.
  post(events::ConnectionChanged{.connected = false});
  post(events::SubscriptionRequested{.jid = "early@x"});
  post(events::ConnectionChanged{.connected = true, .jid = std::string(kOwnJid)});
  post(events::SubscriptionRequested{.jid = "late@x", .nick = "Late"});
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(fake_->notify_calls()[0].body, "Late wants to add you as a contact");
  // The request that came without an own JID was not even stored.
  auto requests = run([]() -> rt::Task<std::vector<std::string>> {
    auto pool = co_await tessarin_data::db::open();
    // Requests are stored under the bare account, "me@x", although the connection was announced
    // with "me@x/phone".
    auto loaded = co_await tessarin_data::db::subscriptions::load_requests(*pool, "me@x");
    std::vector<std::string> jids;
    for (const auto& r : loaded.value()) jids.push_back(r.jid);
    co_return jids;
  }());
  EXPECT_EQ(requests, std::vector<std::string>{"late@x"});
}

}  // namespace notifications_test
}  // namespace
