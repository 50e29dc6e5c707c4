// The chat information page's object: its queries and answers through a stand-in command layer,
// the encryption and trust refusals it makes itself, the event reactions, and the room-avatar
// permission read from a real database file.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <QSignalSpy>
#include <QVariant>

#include <memory>
#include <set>
#include <string>

#include "command_stand_in.hpp"
#include "tessarin/gui/chat_info.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::bridge {
namespace {
namespace chat_info_test {

using tessarin::gui::TessarinChatInfo;
namespace events = tessarin_proto::events;

// Sets the chat once the object is ready, as its requests are made for that chat. The object holds
// a plain pointer to the world's registry, so a test has to declare its world first.
std::unique_ptr<TessarinChatInfo> connected_info(StandInWorld& world, const QString& chat) {
  auto info = std::make_unique<TessarinChatInfo>();
  info->setProperty("registry", QVariant::fromValue<QObject*>(world.registry.get()));
  EXPECT_TRUE(pump_until([&] { return info->ready(); }));
  info->setProperty("chatId", chat);
  return info;
}

// Waits for nothing itself: a caller pumps the event loop until the effect it expects shows.
void publish_info_event(events::AppEvent event) {
  actors()->event_bus.do_send(events::PublishEventQueued::from(std::move(event)));
}

TEST(ChatInfo, EncryptionAndTrustRequestsAndTheirRefusals) {
  StandInWorld world;
  world.answers->pending_trust = {
      {.sender_jid = *xmpp::Jid::parse("bob@example.org"), .sender_device_id = "7", .count = 2}};
  auto info = connected_info(world, "ann@example.org");
  QSignalSpy trust(info.get(), &TessarinChatInfo::omemoTrustUpdated);
  QSignalSpy mode(info.get(), &TessarinChatInfo::encryptionModeResult);
  QSignalSpy devices(info.get(), &TessarinChatInfo::omemoDevicesLoaded);
  QSignalSpy pending(info.get(), &TessarinChatInfo::pendingOmemoTrustSyncChanged);
  QSignalSpy reset(info.get(), &TessarinChatInfo::omemo2SessionsReset);

  // A refusal is emitted during the call, so it can be read without pumping the event loop.
  info->setOmemoTrustOverride(2);
  ASSERT_EQ(trust.count(), 1);
  EXPECT_EQ(trust.at(0).at(0).toMap().value("message").toString(), "Invalid OMEMO trust mode");
  // 4 is just out of range: the same call with 3 is sent further down.
  info->setOmemoDeviceTrust("bob@example.org", "urn:xmpp:omemo:2", "7", "ab", 4);
  EXPECT_EQ(trust.at(1).at(0).toMap().value("message").toString(), "Invalid OMEMO device trust");

  // Mode 7 is not refused as the trust values above are: the command goes out as plaintext, and
  // its result carries mode 0.
  info->setChatEncryptionMode(7);
  info->setOmemoDeviceTrust("bob@example.org", "urn:xmpp:omemo:2", "7", "ab", 3);
  info->clearOmemoTrustOverride();
  info->loadOmemoDevices();
  info->resetOmemo2Sessions();
  ASSERT_TRUE(pump_until([&] { return reset.count() == 1; }));
  // Replies come back in any order: wait for every one before reading them.
  ASSERT_TRUE(
      pump_until([&] { return trust.count() == 4 && devices.count() == 1 && mode.count() == 1; }));
  EXPECT_EQ(mode.at(0).at(0).toMap().value("mode").toInt(), 0);
  // The two answers belong to the device trust and the cleared override, and either may come
  // first. A multiset compares their notes without regard to order; entries 0 and 1 are the
  // refusals.
  EXPECT_EQ((std::multiset<QString>{trust.at(2).at(0).toMap().value("note").toString(),
                                    trust.at(3).at(0).toMap().value("note").toString()}),
            (std::multiset<QString>{"saved", ""}));
  EXPECT_EQ(pending.count(), 1);
  auto* model = static_cast<tessarin::gui::PendingTrustSyncModel*>(info->pendingOmemoTrustSync());
  ASSERT_EQ(model->rows().size(), 1u);
  EXPECT_EQ(model->rows()[0].sender_jid, "bob@example.org");
  EXPECT_EQ(model->rows()[0].count, 2);
  // A reset's note is not passed on.
  EXPECT_EQ(reset.at(0).at(1).toBool(), true);
  EXPECT_EQ(reset.at(0).at(2).toString(), "");
  // The commands appear in the order of the calls, and the two refused calls have left no entry.
  EXPECT_EQ(world.answers->commands_seen(),
            (std::vector<std::string>{
                "SetChatEncryptionModeRequested plaintext", "SetOmemoDeviceTrustRequested 7 3",
                "SetOmemoTrustOverrideRequested none", "RequestOmemoDevices ann@example.org",
                "ResetOmemo2SessionsRequested ann@example.org"}));

  // No JID: nothing sent, except the reset's own refusal.
  info->setProperty("chatId", "not a jid");
  info->getEncryptionInfo();
  // Without a valid JID this brings no trust signal at all, neither an answer nor a refusal, so
  // the count stays at 4.
  info->setOmemoTrustOverride(5);
  info->resetOmemo2Sessions();
  // Read without pumping, so the object made this refusal itself and asked nobody.
  EXPECT_EQ(reset.count(), 2);
  EXPECT_EQ(reset.at(1).at(2).toString(), "Invalid contact JID");
  EXPECT_EQ(trust.count(), 4);
}

TEST(ChatInfo, EventsReloadAndPassOnWhatConcernsTheChat) {
  StandInWorld world;
  auto info = connected_info(world, "ann@example.org");
  QSignalSpy loaded(info.get(), &TessarinChatInfo::chatInfoLoaded);
  QSignalSpy setting(info.get(), &TessarinChatInfo::chatNotificationSettingChanged);
  QSignalSpy photo(info.get(), &TessarinChatInfo::chatPhotoUpdated);
  QSignalSpy failed(info.get(), &TessarinChatInfo::avatarUpdateFailed);
  QSignalSpy encryption(info.get(), &TessarinChatInfo::chatEncryptionInfoLoaded);

  tessarin_core::models::XmppChat chat{
      .id = *tessarin_core::models::ChatId::from_str("ann@example.org")};
  chat.notification_setting = tessarin_core::enums::NotificationSetting::Never;
  publish_info_event(events::ChatUpdated{.chat = chat});
  // A chat without a setting of its own must not emit the signal, so the two updates give one
  // notification change, the one for Never, which arrives as 2.
  chat.notification_setting.reset();
  publish_info_event(events::ChatUpdated{.chat = chat});
  // The same JID comes twice, once with a room in muc_jid and once without; together the two
  // updates must give a single chatPhotoUpdated.
  publish_info_event(events::SenderPhotoUpdated{
      .update = {.jid = "ann@example.org", .photo = "", .muc_jid = "room@conference.example.org"}});
  publish_info_event(events::SenderPhotoUpdated{.update = {.jid = "ann@example.org", .photo = ""}});
  // The JID is not this chat's, yet the failure is expected to be passed on.
  publish_info_event(events::AvatarUpdateFailed{.jid = "someone@example.org", .reason = "too big"});
  // The change for the other chat must cause no request: the command list below holds one
  // encryption request and one device request, both for ann.
  publish_info_event(events::OmemoTrustChanged{.chat_id = "other@example.org"});
  publish_info_event(events::OmemoTrustChanged{.chat_id = "ann@example.org"});
  // The encryption answer follows from the last event published, so waiting for it gives the
  // earlier events time to be handled before the counts are read.
  ASSERT_TRUE(pump_until([&] { return loaded.count() == 1 && encryption.count() == 1; }));
  ASSERT_EQ(setting.count(), 1);
  EXPECT_EQ(setting.at(0).at(1).toInt(), 2);
  // An unsuccessful answer is still passed on as chatInfoLoaded, with success false.
  EXPECT_EQ(loaded.at(0).at(0).toMap().value("success").toBool(), false);
  ASSERT_EQ(photo.count(), 1);
  EXPECT_EQ(failed.count(), 1);
  // No spy watches the device request, so the test waits until the third command has been seen.
  ASSERT_TRUE(pump_until([&] { return world.answers->commands_seen().size() == 3; }));
  EXPECT_EQ(world.answers->commands_seen(),
            (std::vector<std::string>{"RequestChatInfo ann@example.org",
                                      "RequestChatEncryptionInfo ann@example.org",
                                      "RequestOmemoDevices ann@example.org"}));
}

// Runs SQL on the application's database file (the bridge's data directory).
void run_sql(const std::string& sql, const std::string& account) {
  bool done = false;
  // The lambda captures nothing and takes its text by value, so the copies live in the coroutine's
  // frame across each co_await. The flag is passed by pointer to this function's local, which the
  // coroutine sets as its last step.
  auto work = [](std::string sql, std::string account, bool* done) -> rt::Task<void> {
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    EXPECT_TRUE(pool.has_value());
    // The active account is stored in the same database before the SQL runs, and the rows inserted
    // below belong to that account.
    auto setting = tessarin_data::db::app_state::set_active_account(*pool, account);
    EXPECT_TRUE((co_await std::move(setting)).has_value());
    // Points into the coroutine's frame, which stays alive while the coroutine is suspended
    // waiting for run().
    const std::string* text = &sql;
    auto running = pool->run([text](SQLite::Database& db) -> base::Result<void> {
      db.exec(*text);
      return {};
    });
    EXPECT_TRUE((co_await std::move(running)).has_value());
    *done = true;
  };
  // The coroutine runs on the GUI executor, so pumping the event loop below is what moves it
  // forward.
  rt::spawn_detached(registry().gui_executor(), work(sql, account, &done));
  ASSERT_TRUE(pump_until([&] { return done; }));
}

TEST(ChatInfo, RoomAvatarPermissionFollowsTheOwnAffiliation) {
  run_sql(R"(
    INSERT INTO chats (account, id, is_group, name, room_nick) VALUES
      ('me@example.org', 'owned@conference.example.org', 1, 'A', 'me'),
      ('me@example.org', 'admin@conference.example.org', 1, 'B', 'me'),
      ('me@example.org', 'capital@conference.example.org', 1, 'C', 'me'),
      ('me@example.org', 'nonick@conference.example.org', 1, 'D', '');
    INSERT INTO muc_occupants (account, room_jid, nick, affiliation, role) VALUES
      ('me@example.org', 'owned@conference.example.org', 'me', 'owner', 'moderator'),
      ('me@example.org', 'admin@conference.example.org', 'me', 'admin', 'participant'),
      ('me@example.org', 'capital@conference.example.org', 'me', 'Owner', 'moderator'),
      ('me@example.org', 'nonick@conference.example.org', 'me', 'owner', 'moderator');
  )",
          "me@example.org");
  StandInWorld world;
  struct Case {
    QString room;
    bool can_edit;
  };
  for (const Case& c :
       {Case{"owned@conference.example.org", true}, Case{"admin@conference.example.org", true},
        Case{"capital@conference.example.org", false},
        Case{"nonick@conference.example.org", false}}) {
    // A new object and spy for each room, so a count of 1 means this room's answer and not an
    // earlier one.
    auto info = connected_info(world, c.room);
    QSignalSpy answered(info.get(), &TessarinChatInfo::roomAvatarPermissionLoaded);
    info->checkRoomAvatarPermission();
    ASSERT_TRUE(pump_until([&] { return answered.count() == 1; }));
    // The answer names the room it is for, so both the room and the permission are compared.
    EXPECT_EQ(answered.at(0).at(0).toString(), c.room);
    EXPECT_EQ(answered.at(0).at(1).toBool(), c.can_edit) << c.room.toStdString();
  }
}

}  // namespace chat_info_test
}  // namespace
}  // namespace tessarin_test::bridge
