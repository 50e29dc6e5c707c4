#include "tessarin_app/commands/conversation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/conversation_test_support.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace {
namespace conversation_test {

namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
using tessarin_app::commands::test_support::ConversationHarness;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_int;
using tessarin_session::actor::test_support::query_texts;

// Unwraps the parse result unchecked, so pass only literals that are valid ids; the same holds for
// bare below.
models::ChatId chat(const std::string& jid) {
  return models::ChatId::from_str(jid).value();
}
xmpp::BareJid bare(const std::string& jid) {
  return xmpp::BareJid::parse(jid).value();
}

// ---- Lists and directory ----

TEST(ConversationLists, ContactsGroupsAndKnownJidsComeFromTheAccountsRows) {
  ConversationHarness harness("lists@x");
  // Dave's empty local_nick must fall back to his name, while Carol's nick wins over hers. Zed
  // belongs to another account and must show up in no list.
  exec(
      "INSERT INTO roster (account, jid, local_nick, name) VALUES "
      "('lists@x', 'carol@x', 'Caz', 'Carol'), ('lists@x', 'dave@x', '', 'Dave'),"
      "('other@x', 'zed@x', '', 'Zed')");
  exec(
      "INSERT INTO bookmarks (account, room_jid, name) VALUES "
      "('lists@x', 'one@conf.x', 'Room One'), ('lists@x', 'two@conf.x', 'Bookmark Two')");
  exec(
      "INSERT INTO chats (account, id, is_group, name, room_subject, muc_connected) VALUES "
      "('lists@x', 'two@conf.x', 1, '', 'Topic', 1)");
  // Eve is known only as a room member. Carol is in the roster too, so she tests that a JID from
  // two sources is listed once.
  exec(
      "INSERT INTO muc_members (account, room_jid, member_jid) VALUES "
      "('lists@x', 'two@conf.x', 'carol@x'), ('lists@x', 'two@conf.x', 'eve@x')");

  const auto contacts = harness.send(messages::RequestContacts{}).value().contacts;
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0].jid, "carol@x");
  EXPECT_EQ(contacts[0].display_name, "Caz");
  // No presence row was stored for Carol, which has to read as offline.
  EXPECT_EQ(contacts[0].presence, tessarin_core::enums::PresenceStatus::Offline);
  EXPECT_EQ(contacts[1].display_name, "Dave");

  const auto groups = harness.send(messages::RequestGroups{}).value().groups;
  ASSERT_EQ(groups.size(), 2u);
  // A bookmark without a chat row leaves the other fields at their defaults, so the whole entry
  // can be compared.
  EXPECT_EQ(groups[0],
            (tessarin_app::commands::GroupEntry{.room_jid = "one@conf.x", .name = "Room One"}));
  EXPECT_EQ(groups[1].name, "Bookmark Two");
  EXPECT_EQ(groups[1].subject, "Topic");
  EXPECT_TRUE(groups[1].connected);
  EXPECT_FALSE(groups[1].syncing);

  auto jids = harness.send(messages::RequestKnownJids{}).value().jids;
  // Sorting keeps the check independent of the order in which the answer lists the JIDs.
  std::sort(jids.begin(), jids.end());
  EXPECT_EQ(jids,
            (std::vector<std::string>{"carol@x", "dave@x", "eve@x", "one@conf.x", "two@conf.x"}));
}

TEST(ConversationLists, WithoutAnAccountTheListsAreEmpty) {
  ConversationHarness harness("");
  // A row of some other account must not leak into the lists when no account is set.
  exec("INSERT INTO roster (account, jid) VALUES ('someone@x', 'c@x')");
  EXPECT_TRUE(harness.send(messages::RequestContacts{}).value().contacts.empty());
  EXPECT_TRUE(harness.send(messages::RequestGroups{}).value().groups.empty());
  EXPECT_TRUE(harness.send(messages::RequestKnownJids{}).value().jids.empty());
}

TEST(ConversationLists, TheChatListIsEmptyWithoutOrAfterTheChatStateActor) {
  ConversationHarness harness("chatlist@x");
  // With no chat state actor attached the refresh has nobody to go to; it must do no harm, and the
  // next request must still be answered.
  harness.post(messages::RefreshChatListFromDb{});
  EXPECT_TRUE(harness.send(messages::RequestChatListSnapshot{}).value().chats.empty());
  exec("INSERT INTO chats (account, id, name) VALUES ('chatlist@x', 'bob@x', 'Bob')");
  harness.with_chat_state();
  harness.post(messages::RefreshChatListFromDb{});
  // The refresh is posted, so the snapshot may still be empty at first and is asked for again
  // until Bob's row has been loaded.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.send(messages::RequestChatListSnapshot{}).value().chats.size() == 1; }));
  // The command actor still holds the address of the stopped actor, so this request meets a closed
  // mailbox and must give an empty list, not the one chat seen before.
  harness.stop_chat_state();
  EXPECT_TRUE(harness.send(messages::RequestChatListSnapshot{}).value().chats.empty());
}

// ---- Information queries ----

TEST(ConversationInfo, ChatInfoFailsAsTheChatStateActorIsMissingOrGone) {
  ConversationHarness harness("info@x");
  // No address was ever set, so the answer carries a fixed text. After the stop below, the text is
  // the mailbox's own error instead.
  const auto missing = harness.send(messages::RequestChatInfo{chat("bob@x")}).value();
  EXPECT_EQ(missing,
            models::ChatInfoPayload::missing(chat("bob@x"), "chat-state actor unavailable"));
  harness.with_chat_state();
  harness.stop_chat_state();
  const auto gone = harness.send(messages::RequestChatInfo{chat("bob@x")}).value();
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(gone.message, std::string(rt::kMailboxClosed));
}

TEST(ConversationInfo, SessionQueriesTakeTheNoSessionPathTheAnswerOrTheMailboxError) {
  models::MucRoomInfo info{
      .name = "Room", .subject = "Topic", .description = "About", .photo = "file:///r.png"};
  // Each step gets a fresh harness: "none" never attaches a session, "answering" has one that
  // replies, and "stopped" has one that was attached and then ended.
  for (const char* step : {"none", "answering", "stopped"}) {
    SCOPED_TRACE(step);
    ConversationHarness harness("queries@x");
    const std::string which = step;
    if (which != "none") {
      harness.answers().services = {.services = {{.jid = "conf.x", .name = "Rooms", .label = "L"}},
                                    .success = true};
      harness.answers().room_activity = 12.0;
      harness.answers().room_infos = {{"room@conf.x", info}};
      harness.with_stand_in();
    }
    // The answers stay filled in, so any of them turning up in this step would mean that the
    // failure was not noticed.
    if (which == "stopped") harness.stop_stand_in();

    const auto services = harness.send(messages::RequestCreateGroupServices{}).value();
    const auto activity = harness.send(messages::RequestRoomActivity{bare("room@conf.x")}).value();
    const auto preview = harness.send(messages::RequestMucPreview{bare("room@conf.x")}).value();
    const auto unknown = harness.send(messages::RequestMucPreview{bare("other@conf.x")}).value();
    EXPECT_EQ(activity.chat_id, "room@conf.x");
    // Holds in all three steps: a room without info gives the same bare payload as a missing
    // session.
    EXPECT_EQ(unknown, (models::MucRoomPreviewPayload{.chat_id = "other@conf.x"}));
    if (which == "answering") {
      EXPECT_EQ(services, harness.answers().services);
      EXPECT_EQ(activity.label, tessarin_core::format::room_activity_label(12.0));
      EXPECT_EQ(preview, (models::MucRoomPreviewPayload{.chat_id = "room@conf.x",
                                                        .name = "Room",
                                                        .subject = "Topic",
                                                        .description = "About",
                                                        .photo = "file:///r.png",
                                                        .success = true}));
    } else {
      EXPECT_TRUE(services.services.empty());
      EXPECT_FALSE(services.success);
      // The services answer tells the two failures apart by its text; the activity label and the
      // preview are just left blank in both.
      EXPECT_EQ(services.message,
                which == "none" ? "XMPP actor unavailable" : std::string(rt::kMailboxClosed));
      EXPECT_EQ(activity.label, "");
      EXPECT_EQ(preview, (models::MucRoomPreviewPayload{.chat_id = "room@conf.x"}));
    }
  }
}

TEST(ConversationInfo, ContactStatusRefreshesAStaleLastSeenOnlyWhenAsked) {
  ConversationHarness harness("status@x");
  // Read once, so that the ages of the rows below are all measured from the same moment.
  const std::int64_t now = tessarin_core::time::now_unix();
  // What a fetch stores: seen two hours ago, which turns a plain "Offline" label into one starting
  // with "Offline for".
  harness.answers().last_seen = now - 7200;
  harness.with_stand_in();
  exec("INSERT INTO chats (account, id, is_group) VALUES ('status@x', 'room@conf.x', 1)");
  exec(
      "INSERT INTO contact_presence (account, jid, resource, status, status_text) VALUES "
      "('status@x', 'on@x', 'phone', 'online', 'At work')");
  // These rows have no last_seen_at, so without a fetch they can only give "Offline". An age of
  // 3600 seconds already counts as stale, while 3500 is still fresh and leaves 100 seconds for a
  // slow run. The 9000 of unasked@x is stale too, but its case doesn't ask for a refresh.
  exec(
      "INSERT INTO contact_last_seen (account, jid, checked_at) VALUES "
      "('status@x', 'recent@x', " +
      std::to_string(now - 3500) +
      "), "
      "('status@x', 'stale@x', " +
      std::to_string(now - 3600) +
      "), "
      "('status@x', 'unasked@x', " +
      std::to_string(now - 9000) + ")");
  // The refresh field is the flag sent with the request; fetched says whether the session must
  // have been asked as a result.
  struct StatusCase {
    const char* jid;
    bool refresh;
    bool fetched;
    const char* label_start;
    const char* status_text;
  };
  const StatusCase cases[] = {
      {"on@x", true, false, "Online", "At work"}, {"room@conf.x", true, false, "", ""},
      {"unasked@x", false, false, "Offline", ""}, {"recent@x", true, false, "Offline", ""},
      {"stale@x", true, true, "Offline for", ""}, {"never@x", true, true, "Offline for", ""},
  };
  base::log::ScopedLogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jid);
    const auto payload =
        harness.send(messages::RequestContactStatus{bare(c.jid), c.refresh}).value();
    EXPECT_EQ(payload.jid, c.jid);
    EXPECT_TRUE(payload.label.starts_with(c.label_start)) << payload.label;
    // Every string starts with an empty one, so the prefix check proves nothing for the group and
    // its label is compared in full.
    if (std::string(c.label_start).empty()) {
      EXPECT_EQ(payload.label, "");
    }
    EXPECT_EQ(payload.status_text, c.status_text);
    // The script keeps growing over all the cases; counting the exact note with this case's JID
    // keeps them apart.
    const auto received = harness.script().received();
    EXPECT_EQ(std::count(received.begin(), received.end(), std::string("FetchLastSeen ") + c.jid),
              c.fetched ? 1 : 0);
  }
  EXPECT_FALSE(logs.any_from("tessarin_app::commands::handlers_chat"));

  harness.stop_stand_in();
  const auto failed = harness.send(messages::RequestContactStatus{bare("gone@x"), true}).value();
  // A failed fetch gives up the whole status: the payload has only the JID, without even an
  // "Offline" label.
  EXPECT_EQ(failed, (models::ContactStatusPayload{.jid = "gone@x"}));
  EXPECT_TRUE(
      logs.contains(base::log::Level::Warn, "tessarin_app::commands::handlers_chat",
                    "contact status for gone@x failed: " + std::string(rt::kMailboxClosed)));
}

TEST(ConversationInfo, MessageDetailsAreTheChatsOwnMessagesWithTheOwnIdentity) {
  ConversationHarness harness("details@x");
  exec(
      "INSERT INTO chats (account, id, is_group, room_nick) VALUES "
      "('details@x', 'room@conf.x', 1, 'me')");
  // Inserts through the data layer instead of raw SQL and leaves is_outgoing unset. The ASSERT
  // inside returns from this lambda only, not from the test.
  auto store = [](const std::string& id, const std::string& chat_id, const std::string& sender) {
    models::XmppMessage message{.id = id, .chat_id = chat(chat_id)};
    message.sender_id = models::MessageSender::from_str(sender).value();
    message.text = "text of " + id;
    message.timestamp_unix = 100;
    auto inserting = tessarin_data::db::message::insert_message(
        tessarin_session::actor::test_support::database(), "details@x", message);
    // The insert is a task that has to run on the database loop, so the test thread blocks until
    // it is done.
    ASSERT_TRUE(
        rt::test_support::block_on(
            tessarin_session::actor::test_support::database_loop().executor(), std::move(inserting))
            .value());
  };
  store("m-own", "room@conf.x", "room@conf.x/me");
  store("m-alice", "room@conf.x", "room@conf.x/alice");
  store("m-bob", "bob@x", "bob@x");

  const auto own = harness.send(messages::RequestMessageDetails{chat("room@conf.x"), "m-own"});
  ASSERT_TRUE(own.value().message);
  EXPECT_TRUE(own.value().message->is_outgoing);
  const auto alice = harness.send(messages::RequestMessageDetails{chat("room@conf.x"), "m-alice"});
  ASSERT_TRUE(alice.value().message);
  EXPECT_FALSE(alice.value().message->is_outgoing);
  EXPECT_EQ(alice.value().message->text, "text of m-alice");
  // Another chat's message, and an id that is not stored, are not shown.
  EXPECT_FALSE(
      harness.send(messages::RequestMessageDetails{chat("room@conf.x"), "m-bob"}).value().message);
  // This chat does have a message, so the empty answer is due to the id alone.
  EXPECT_FALSE(
      harness.send(messages::RequestMessageDetails{chat("bob@x"), "m-unknown"}).value().message);
}

// ---- Drafts and chat preferences ----

TEST(ConversationDrafts, ADraftIsTheSavedTextOrNone) {
  ConversationHarness harness("drafts@x");
  // Without a chat state actor the answer names the chat but has no draft.
  EXPECT_EQ(harness.send(messages::RequestChatDraft{chat("bob@x")}).value(),
            (tessarin_app::commands::LoadDraftResult{.chat_id = "bob@x"}));
  harness.with_chat_state();
  // An empty draft must read as none, just like a chat without a row.
  exec(
      "INSERT INTO chats (account, id, draft) VALUES ('drafts@x', 'saved@x', 'hello'), "
      "('drafts@x', 'empty@x', '')");
  struct DraftCase {
    const char* chat;
    std::optional<std::string> text;
  };
  for (const DraftCase& c : {DraftCase{"saved@x", "hello"}, DraftCase{"empty@x", std::nullopt},
                             DraftCase{"none@x", std::nullopt}}) {
    SCOPED_TRACE(c.chat);
    EXPECT_EQ(harness.send(messages::RequestChatDraft{chat(c.chat)}).value(),
              (tessarin_app::commands::LoadDraftResult{.chat_id = c.chat, .text = c.text}));
  }
  // There is no row for new@x yet, so saving the draft has to create it.
  harness.post(messages::SaveChatDraft{chat("new@x"), "typed"});
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return query_texts("SELECT draft FROM chats WHERE account = 'drafts@x' AND id = 'new@x'") ==
           "typed";
  }));
  harness.stop_chat_state();
  // The row with "hello" is still in the database, but drafts are read through the chat state
  // actor, so none is found once it has stopped.
  EXPECT_EQ(harness.send(messages::RequestChatDraft{chat("saved@x")}).value().text, std::nullopt);
}

TEST(ConversationPreferences, TranslationSettingsAreStoredAndAnnounced) {
  struct LanguageCase {
    const char* account;
    const char* chat;
    const char* stored;  // pinned_lang|auto_translate|outgoing_lang, or "" without a row
  };
  // Both messages must end up in one row: the first gives the empty pinned language and "always",
  // the second adds "de" without undoing them. With an empty account nothing may be stored, yet
  // both changes are still announced.
  for (const LanguageCase& c :
       {LanguageCase{"lang@x", "bob@x", "|always|de"}, LanguageCase{"", "carl@x", ""}}) {
    SCOPED_TRACE(c.account);
    ConversationHarness harness(c.account);
    harness.post(messages::SetTranslationSettingsRequested{
        chat(c.chat), tessarin_core::enums::ChatTranslationMode::Always, ""});
    harness.post(messages::SetOutgoingLanguageRequested{chat(c.chat), "de"});
    // The row is read right after both events have arrived, without polling, so the test relies on
    // each change being stored before it is announced.
    ASSERT_TRUE(rt::test_support::eventually(
        [&] { return harness.events().of<events::ContactLanguageChanged>().size() == 2; }));
    for (const auto& e : harness.events().of<events::ContactLanguageChanged>()) {
      EXPECT_EQ(e.jid, c.chat);
    }
    // Selects by JID alone, so a row wrongly stored under the empty account would be found too.
    // The two cases use different JIDs to stay apart.
    EXPECT_EQ(query_texts(std::string("SELECT pinned_lang || '|' || auto_translate || '|' || "
                                      "outgoing_lang FROM contact_language WHERE jid = '") +
                          c.chat + "'"),
              c.stored);
  }
}

TEST(ConversationPreferences, AGroupsNotificationSettingIsAnnouncedAndRepublishedAfterItIsStored) {
  ConversationHarness harness("notify@x");
  harness.with_stand_in();
  harness.with_chat_state();
  exec(
      "INSERT INTO chats (account, id, is_group) VALUES ('notify@x', 'bob@x', 0), "
      "('notify@x', 'room@conf.x', 1)");
  // Bob is not a group: his setting is stored, but must cause neither a republish nor an event. It
  // goes first so that any such effect would show in the checks at the end.
  harness.post(messages::SetNotificationSettingRequested{
      chat("bob@x"), tessarin_core::enums::NotificationSetting::Never});
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return query_texts(
               "SELECT notification_setting FROM chats WHERE account = 'notify@x' AND "
               "id = 'bob@x'") == "never";
  }));
  harness.post(messages::SetNotificationSettingRequested{
      chat("room@conf.x"), tessarin_core::enums::NotificationSetting::OnMention});
  ASSERT_TRUE(harness.script().wait_for("RepublishBookmark room@conf.x"));
  // Read without polling once the republish was noted, which proves that the setting is stored
  // before the session is told.
  EXPECT_EQ(query_texts("SELECT notification_setting FROM chats WHERE account = 'notify@x' AND "
                        "id = 'room@conf.x'"),
            "on-mention");
  // Events reach the recorder with a delay; after this a second, unwanted one published earlier
  // would have been recorded too.
  harness.settle_bus();
  EXPECT_EQ(harness.script().received(),
            (std::vector<std::string>{"RepublishBookmark room@conf.x"}));
  const auto changed = harness.events().of<events::MucNotificationSettingChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].chat_id, "room@conf.x");
}

TEST(ConversationPreferences, TogglingAPinFlipsItAndRepublishesAGroupsBookmark) {
  ConversationHarness harness("pins@x");
  harness.with_stand_in();
  harness.with_chat_state();
  exec("INSERT INTO chats (account, id, is_group) VALUES ('pins@x', 'room@conf.x', 1)");
  // The room starts out pinned, so its toggle must remove the pin while the stranger's toggle adds
  // one. Only stranger@x is left in the end.
  exec("INSERT INTO pinned_chats (account, chat_id) VALUES ('pins@x', 'room@conf.x')");
  // A chat the chat state actor does not know is pinned.
  harness.post(messages::TogglePinnedRequested{chat("stranger@x")});
  harness.post(messages::TogglePinnedRequested{chat("room@conf.x")});
  ASSERT_TRUE(harness.script().wait_for("RepublishBookmark room@conf.x"));
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return query_texts("SELECT chat_id FROM pinned_chats WHERE account = 'pins@x'") == "stranger@x";
  }));
}

TEST(ConversationPreferences, OpeningAChatDropsItsPagingAndTellsTheSessionThenTheChatState) {
  ConversationHarness harness("open@x");
  // Neither a session nor a chat state actor is attached yet, so opening and closing must cope
  // without both and still drop the paging entry planted here.
  harness.on_actor(
      [](tessarin_app::commands::CommandActor& a) { a.paging["bob@x"].archive_cursor = "c"; });
  harness.post(messages::ChatOpenedRequested{chat("bob@x")});
  harness.post(messages::ChatClosedRequested{chat("bob@x")});
  EXPECT_TRUE(
      harness.on_actor([](tessarin_app::commands::CommandActor& a) { return a.paging.empty(); }));

  harness.with_stand_in();
  harness.post(messages::ChatOpenedRequested{chat("room@conf.x")});
  // This is the last of the two notes expected, so once it is there the list below is complete and
  // its order can be compared.
  ASSERT_TRUE(harness.script().wait_for("SyncRoomOnOpen room@conf.x"));
  EXPECT_EQ(harness.script().received(),
            (std::vector<std::string>{"AutoDetectEncryptionOnOpen room@conf.x",
                                      "SyncRoomOnOpen room@conf.x"}));
}

// ---- Stickers ----

TEST(ConversationSharing, StickersNeedASession) {
  ConversationHarness harness("stickers@x");
  // No session was attached, so the request has to fail with a message instead of waiting.
  EXPECT_EQ(harness.send(messages::RequestCachedStickers{}).value(),
            (models::CachedStickersPayload{
                .success = false, .stickers = {}, .message = "no active XMPP session"}));
}

// ---- Client feedback ----

TEST(ConversationFeedback, EachNoticeIsStoredAsQuietGenericFeedbackAndAnnounced) {
  ConversationHarness harness("feedback@x");
  harness.post(messages::AddClientFeedbackRequested{chat("bob@x"), "first"});
  harness.post(messages::AddClientFeedbackRequested{chat("bob@x"), "second"});
  // Both notices go to the same chat, and each must be announced by an event of its own.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.events().of<events::MessageReceived>().size() == 2; }));
  // The columns are joined with the same '|' that query_texts puts between rows, so both notices
  // read as one string. The fifth value is 1 because there is no action target, and the sender is
  // the account itself, not the chat.
  EXPECT_EQ(query_texts("SELECT body || '|' || is_client_feedback || '|' || feedback_kind || '|' "
                        "|| feedback_severity || '|' || (feedback_action_target IS NULL) || '|' "
                        "|| sender FROM messages WHERE account = 'feedback@x' ORDER BY body"),
            "first|1|generic|quiet|1|feedback@x|second|1|generic|quiet|1|feedback@x");
  // Two notices for one chat need different uids, or one could not be told from the other.
  EXPECT_EQ(query_int("SELECT COUNT(DISTINCT uid) FROM messages WHERE account = 'feedback@x' AND "
                      "uid LIKE 'feedback-%'"),
            2);
}

}  // namespace conversation_test
}  // namespace
