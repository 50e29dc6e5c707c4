// The controller without actors: its QML surface, the page-mode rule, the session status, the
// sync counters, the network and the suspend decision, each through its public operations.

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rt/test_support.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/events/sync.hpp"

namespace {
namespace controller_test {

using tessarin::gui::controller::LoginFlow;
using tessarin::gui::controller::TessarinController;
using tessarin_proto::events::SyncType;
namespace network = tessarin_core::network;
namespace settings = tessarin_core::settings;

// The journal and the log sink are built on the first call, inside a function-local static, and
// later calls return the same journal. It is allocated with new and never deleted, because the
// installed sink keeps the raw pointer and may still write to it while the process shuts down.
rt::test_support::Journal& controller_journal() {
  static rt::test_support::Journal* journal = [] {
    auto* made = new rt::test_support::Journal;
    base::log::Builder builder;
    // The directive lowers the target "tessarin" to Debug, so that debug lines written under that
    // target can reach the sink as well as the more severe ones.
    builder.add_directive({.target = "tessarin", .level = base::log::Level::Debug})
        .sink([made](std::string_view line) { made->add(std::string(line)); });
    // Installing happens inside the static initialiser, so it runs once per process however many
    // tests ask for the journal. A test that checks log lines has to reach this point before the
    // controller writes them.
    base::log::install(builder.build());
    return made;
  }();
  return *journal;
}

// How many log lines so far end with `text`.
std::size_t controller_log_count(std::string_view text) {
  // This takes a copy of the entries. The journal is shared by the whole process and is not
  // emptied here, so the result also includes lines logged by earlier tests. Callers need either a
  // text that nothing logged before or the difference between two counts.
  auto lines = controller_journal().entries();
  // The lambda takes the line by value because it strips trailing newlines before comparing, and
  // the stored entry must stay as it was.
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // Matching only the end ignores whatever the logger puts in front of the message, such as a
    // level or a target.
    return line.ends_with(text);
  }));
}

// Pins the interface that QML sees: names, types, notify signals and order. The expected lists are
// compared as whole vectors, so adding, removing, renaming or reordering a property, signal or
// invokable fails here until the matching table is changed too.
TEST(ControllerSurface, TheMetaObjectMatchesTheTables) {
  const QMetaObject& meta = TessarinController::staticMetaObject;
  std::vector<std::string> properties;
  // Starting at propertyOffset skips the properties inherited from the base class, such as
  // objectName of QObject, and leaves only those the controller declares itself.
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
    QMetaProperty property = meta.property(i);
    // Each property becomes "name:type:notify signal", with "-" when it has no notify signal. The
    // signal need not be named after the property: selfAvailability gives
    // "selfAvailability:int:selfPresenceChanged", and pushValidationState and
    // pushValidationMessage share pushValidationChanged.
    properties.push_back(std::string(property.name()) + ":" + property.typeName() + ":" +
                         (property.hasNotifySignal() ? property.notifySignal().name().toStdString()
                                                     : std::string("-")));
    // Writable is required of every property, including those that mirror controller state and
    // registry, which has no notify signal. What a write then does is a separate matter, covered
    // by the next test.
    EXPECT_TRUE(property.isWritable()) << property.name();
  }
  EXPECT_EQ(properties, (std::vector<std::string>{
                            "loggedIn:bool:loggedInChanged",
                            "pageMode:int:pageModeChanged",
                            "profileReady:bool:profileReadyChanged",
                            "authProgressMessage:QString:authProgressMessageChanged",
                            "authError:bool:authErrorChanged",
                            "authErrorMessage:QString:authErrorMessageChanged",
                            "mucJoinsInProgress:bool:mucJoinsInProgressChanged",
                            "ambientLocationRequesting:bool:ambientLocationRequestingChanged",
                            "ambientLocationError:QString:ambientLocationErrorChanged",
                            "reconnectingFromSuspend:bool:reconnectingFromSuspendChanged",
                            "connectionResumed:bool:connectionResumedChanged",
                            "migrationInProgress:bool:migrationInProgressChanged",
                            "migrationMessage:QString:migrationMessageChanged",
                            "initialSyncing:bool:initialSyncingChanged",
                            "initialSyncTotal:int:initialSyncTotalChanged",
                            "initialSyncCompleted:int:initialSyncCompletedChanged",
                            "currentAccount:QString:currentAccountChanged",
                            "ownJid:QString:ownJidChanged",
                            "ownAvatar:QString:ownAvatarChanged",
                            "networkStatus:int:networkStatusChanged",
                            "connectionPhase:int:connectionPhaseChanged",
                            "accountPresent:bool:accountPresentChanged",
                            "selfAvailability:int:selfPresenceChanged",
                            "pushCleanupPending:bool:pushCleanupPendingChanged",
                            "liveLocationActive:bool:liveLocationActiveChanged",
                            "jingleTransferActive:bool:jingleTransferActiveChanged",
                            "locationSharers:QObject*:locationSharersChanged",
                            "pushStatus:int:pushStatusChanged",
                            "pushBlocked:bool:pushBlockedChanged",
                            "pushValidationState:QString:pushValidationChanged",
                            "pushValidationMessage:QString:pushValidationChanged",
                            "ready:bool:readyChanged",
                            "registry:QObject*:-",
                        }));

  std::vector<std::string> signals_seen;
  std::vector<std::string> invokables;
  // methodOffset leaves out inherited methods in the same way, so destroyed and deleteLater of
  // QObject do not show up in the lists.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    QMetaMethod method = meta.method(i);
    // methodSignature holds the name and the normalised parameter types but no return type, for
    // example "logout()". Invokables therefore get typeName in front, giving "QVariantMap
    // logout()", so a changed return type is noticed as well.
    std::string text = method.methodSignature().toStdString();
    // Only signals and invokable methods are collected. A member declared as a slot has another
    // method type and would appear in neither list.
    if (method.methodType() == QMetaMethod::Signal) {
      signals_seen.push_back(text);
    } else if (method.methodType() == QMetaMethod::Method) {
      invokables.push_back(std::string(method.typeName()) + " " + text);
    }
  }
  // A signal parameter's type is part of the text, so changing selfPresenceLoaded(int,QString) to
  // take another type fails the comparison even though the name is the same. Handlers in QML
  // depend on both.
  EXPECT_EQ(signals_seen, (std::vector<std::string>{
                              "sessionStatus(QVariantMap)",
                              "authProgress(QVariantMap)",
                              "connectXmppProfileFinished(QVariantMap)",
                              "logoutFinished(QVariantMap)",
                              "cachedStickersLoaded(QVariantMap)",
                              "followChannelFinished(QVariantMap)",
                              "channelBrowseFinished(QVariantMap)",
                              "channelDiscoveryChanged()",
                              "channelNodeAvatarReady(QVariantMap)",
                              "contactBlogChecked(QVariantMap)",
                              "roomActivityLoaded(QVariantMap)",
                              "contactStatusLoaded(QVariantMap)",
                              "blockListLoaded(QVariantMap)",
                              "contactLocationLoaded(QVariantMap)",
                              "contactLocationUpdated(QString,double,double,bool,QString)",
                              "contactLocationsLoaded(QVariantList)",
                              "blockStateChanged(QString,bool)",
                              "contactNameUpdated(QString,QString)",
                              "contactPublishedNickUpdated(QString,QString)",
                              "entityClassified(QString,bool,bool,bool)",
                              "xmppUriActionFinished(int,QString,bool,QString)",
                              "contactAddFailed(QString,QString)",
                              "subscriptionRequested(QString,QString)",
                              "pendingSubscriptionsLoaded(QVariantList)",
                              "locationRecipientsLoaded(QVariantList)",
                              "locationAudienceLoaded(QVariantMap)",
                              "publishedLocationLoaded(QVariantMap)",
                              "selfPresenceLoaded(int,QString)",
                              "privacyPolicyReconciled(bool)",
                              "providerInfoLoaded(QVariantMap)",
                              "serverInfoUpdated(QVariantMap)",
                              "dataUsageLoaded(QVariantList)",
                              "usageHourOfDayLoaded(QVariantList)",
                              "dataUsageOperationsLoaded(QVariantList)",
                              "dataUsagePeersLoaded(QVariantList)",
                              "dataUsageCleared(bool)",
                              "analyticsCleared(bool)",
                              "connectionHealthLoaded(QVariantList)",
                              "reconnectEventsLoaded(QVariantList)",
                              "reconnectSessionsLoaded(QVariantList)",
                              "reconnectCountsLoaded(QVariantList)",
                              "topPeersLoaded(QVariantList)",
                              "registrationFormReceived(QVariant)",
                              "registrationSucceeded(QString,QString)",
                              "registrationFailed(QString)",
                              "registrationNotSupported()",
                              "loggedInChanged()",
                              "pageModeChanged()",
                              "chatsRefreshedFromPush()",
                              "profileReadyChanged()",
                              "authProgressMessageChanged()",
                              "authErrorChanged()",
                              "authErrorMessageChanged()",
                              "mucJoinsInProgressChanged()",
                              "ambientLocationRequestingChanged()",
                              "ambientLocationErrorChanged()",
                              "ambientLocationRetryRequested()",
                              "migrationInProgressChanged()",
                              "migrationMessageChanged()",
                              "reconnectingFromSuspendChanged()",
                              "connectionResumedChanged()",
                              "initialSyncingChanged()",
                              "initialSyncTotalChanged()",
                              "initialSyncCompletedChanged()",
                              "currentAccountChanged()",
                              "ownJidChanged()",
                              "ownAvatarChanged()",
                              "networkStatusChanged()",
                              "connectionPhaseChanged()",
                              "accountPresentChanged()",
                              "selfPresenceChanged()",
                              "pushCleanupPendingChanged()",
                              "liveLocationActiveChanged()",
                              "jingleTransferActiveChanged()",
                              "locationSharersChanged()",
                              "pushStatusChanged()",
                              "pushBlockedChanged()",
                              "pushValidationChanged()",
                              "readyChanged()",
                          }));
  // The list also records how a call answers. Entries returning QVariantMap or QString give the
  // caller a value directly, while the void ones can report back only through signals or
  // properties.
  EXPECT_EQ(invokables, (std::vector<std::string>{
                            "QVariantMap getSessionStatus()",
                            "QVariantMap connectCurrent()",
                            "QVariantMap connectXmppProfile(QString,QString)",
                            "QVariantMap connectAccount(QString,QString)",
                            "QVariantMap switchAccount(QString)",
                            "QVariantMap forgetSavedProfile()",
                            "QVariantMap logout()",
                            "void startRegistration(QString)",
                            "void submitRegistration(QVariantMap)",
                            "void cancelRegistration()",
                            "void setOwnLanguage(QString)",
                            "void sendPresence(bool)",
                            "void setClientActive(bool)",
                            "void requestSelfPresence()",
                            "void setSelfPresence(int,QString)",
                            "void sendAttention(QString)",
                            "void approveSubscription(QString,bool)",
                            "void declineSubscription(QString)",
                            "void requestPendingSubscriptions()",
                            "void joinMuc(QString)",
                            "void disconnectMuc(QString)",
                            "void leaveChat(QString,bool)",
                            "void removeBookmark(QString)",
                            "void addContact(QString,QString)",
                            "void addRosterContact(QString,QString,QString)",
                            "void subscribePresenceFromUri(QString,QString)",
                            "void unsubscribePresence(QString)",
                            "void removeRosterContact(QString)",
                            "void classifyEntity(QString)",
                            "void removeContact(QString)",
                            "void setContactName(QString,QString)",
                            "void blockContact(QString)",
                            "void unblockContact(QString)",
                            "void getBlockList()",
                            "void requestContactStatus(QString)",
                            "void publishAmbientLocation(double,double,bool)",
                            "void publishLiveLocationFix(double,double)",
                            "void stopAmbientLocation()",
                            "void applyLocationAudience()",
                            "void retryAmbientLocationFix()",
                            "void reportAmbientLocationFix(bool,QString)",
                            "void addLocationRecipients(QStringList)",
                            "void removeLocationRecipients(QStringList)",
                            "void requestLocationRecipients()",
                            "void requestPublishedLocation()",
                            "void refreshLocationAudience()",
                            "void requestContactLocation(QString)",
                            "void requestContactLocations()",
                            "void updateNetworkState(bool)",
                            "void updateKernelNetworkState()",
                            "void resumeFromSuspendWithNetworkState(bool)",
                            "void resumeFromSuspendWithKernelNetworkState()",
                            "void beginSuspendIntent()",
                            "void suspendDisconnect()",
                            "void suspendReconnect()",
                            "void updateContentHubActive(bool)",
                            "void refreshChatsFromDb()",
                            "void replyFromNotification(QString,QString,QString)",
                            "void markChatReadFromNotification(QString)",
                            "QVariantMap getCachedStickers()",
                            "void registerPushToken(QString)",
                            "void setPushNotificationsEnabled(bool)",
                            "QVariantMap requestProviderInfo()",
                            "void refreshServerInfo()",
                            "void followChannel(QString,QString)",
                            "void unfollowChannel(QString)",
                            "void browseChannels(QString)",
                            "void requestChannelNodeAvatar(QString,QString)",
                            "void checkContactBlog(QString)",
                            "void requestRoomActivity(QString)",
                            "void reconcilePrivacyPolicy()",
                            "void enforceAnalyticsConsent()",
                            "void clearDataUsage()",
                            "void clearAnalytics()",
                            "void requestDataUsage(int,int,bool)",
                            "void requestUsageHourOfDay(int,int)",
                            "void requestDataUsageOperations(int,QString)",
                            "void requestDataUsagePeers(int,QString,QString)",
                            "void requestConnectionHealth(int)",
                            "void requestReconnectEvents(int)",
                            "void requestReconnectSessions(int)",
                            "void requestTopPeers(int)",
                            "void requestReconnectCounts(int,int,bool)",
                            "QVariantMap stageForExport(QString)",
                            "QVariantMap stageForImport(QString)",
                            "QVariantMap saveAttachment(QString,QString)",
                            "void cleanupExport(QString)",
                            "QString displayJid(QString)",
                            "QString linkifyText(QString)",
                            "QString channelDisplayName(QString)",
                        }));
  // The sizes are checked apart from the contents, so that a missing or extra entry shows as a
  // plain number next to the long list difference. Both numbers must change together with the
  // lists above.
  EXPECT_EQ(invokables.size(), 90u);
  EXPECT_EQ(signals_seen.size(), 79u);
}

// There are two ways to write a property, and they differ on purpose in this test: a write through
// the meta-object emits the notify signal each time, while the C++ setter emits only when the
// value really changes.
TEST(ControllerSurface, AQmlWriteNotifiesEvenWithTheSameValue) {
  TessarinController controller;
  int changes = 0;
  // Sender and test share one thread and the lambda is connected directly, so the counter is
  // already up to date when setProperty returns and no event loop is needed.
  QObject::connect(&controller, &TessarinController::ownJidChanged, [&] { ++changes; });
  controller.setProperty("ownJid", QString());
  // The second write carries the value that the first has just stored, so only an unconditional
  // emit can bring the count to 2.
  controller.setProperty("ownJid", QString());
  EXPECT_EQ(changes, 2);
  controller.set_own_jid(QString());
  EXPECT_EQ(changes, 2) << "the state machine's setter compares first";
  QObject* sharers = controller.locationSharers();
  // Writing null through the meta-object must not replace the object. The pointer read before the
  // write is still returned afterwards, although the property reports itself as writable.
  controller.setProperty("locationSharers", QVariant::fromValue<QObject*>(nullptr));
  EXPECT_EQ(controller.locationSharers(), sharers);
}

// The page follows from three inputs taken in order. With no status yet it is 0, whatever the
// others say. After that a failed flow gives 1 and a running one gives 2, and only an idle flow
// looks at the saved account, giving 3 with one and 1 without.
TEST(ControllerPageMode, FollowsStatusFlowAndSavedAccount) {
  struct PageCase {
    bool status_known;
    LoginFlow flow;
    bool saved;
    int page;
  };
  // The rows are chosen to show which input wins. {true, InProgress, true} gives 2 and {true,
  // Failed, true} gives 1, so a saved account does not lead to page 3 while a flow is running or
  // has failed. The first two rows would give 1 and 2 if the status were known.
  const std::vector<PageCase> cases{
      {false, LoginFlow::Failed, true, 0},    {false, LoginFlow::InProgress, false, 0},
      {true, LoginFlow::Failed, true, 1},     {true, LoginFlow::InProgress, false, 2},
      {true, LoginFlow::InProgress, true, 2}, {true, LoginFlow::Idle, true, 3},
      {true, LoginFlow::Idle, false, 1},
  };
  for (const PageCase& c : cases) {
    TessarinController controller;
    // An empty status is enough to leave page 0. It is applied before the saved-account flag
    // because a status can change that flag itself, and the value under test has to be the last
    // one written.
    if (c.status_known) controller.update_session_status({});
    controller.set_has_saved_account(c.saved);
    controller.set_login_flow(c.flow);
    EXPECT_EQ(controller.pageMode(), c.page)
        << c.status_known << " " << static_cast<int>(c.flow) << " " << c.saved;
    // accountPresent mirrors the saved-account flag in every row, including those where the page
    // ignores it.
    EXPECT_EQ(controller.accountPresent(), c.saved);
  }
}

// Walks one controller through a failed sign-in, a restoring status and a status that demands a
// new sign-in. The steps build on each other: the error from the first must survive the second,
// and the own JID set by the second must survive the third.
TEST(ControllerSessionStatus, AppliesTheStatusAndItsTexts) {
  TessarinController controller;
  std::vector<QVariantMap> progress;
  std::vector<QVariantMap> statuses;
  // Both signals are recorded from the start, so the vectors also hold whatever the early steps
  // emit. That is why progress is later read through back() and not by a fixed index.
  QObject::connect(&controller, &TessarinController::authProgress,
                   [&](const QVariantMap& map) { progress.push_back(map); });
  QObject::connect(&controller, &TessarinController::sessionStatus,
                   [&](const QVariantMap& map) { statuses.push_back(map); });

  // A failed sign-in before the first status leaves the splash page.
  controller.set_login_flow(LoginFlow::InProgress);
  // The failure sets the error flag and moves the flow to failed, but the page stays 0 because no
  // status has arrived. The effect on the page appears only after the next update.
  controller.update_connect_profile_result(
      tessarin_core::controller::SimpleResponse::failure("not-authorized"));
  EXPECT_EQ(controller.pageMode(), 0);
  EXPECT_TRUE(controller.authError());

  // This first status supplies the account, and because the own JID is still unset, it is filled
  // from the same value. Currently shown account and own JID are therefore equal here and part
  // ways at the next status.
  controller.update_session_status({.message = "restoring session",
                                    .account = "alice@example.org",
                                    .avatar_url = "file:///a.png",
                                    .restoring = true});
  EXPECT_EQ(controller.pageMode(), 1) << "the failed flow shows Login";
  EXPECT_EQ(controller.currentAccount(), "alice@example.org");
  EXPECT_EQ(controller.ownJid(), "alice@example.org");
  EXPECT_TRUE(controller.accountPresent());
  EXPECT_TRUE(controller.authError()) << "only a logged-in status clears the error";
  // ASSERT is used because the next line indexes the vector, which would be invalid if it were
  // empty. The exact count also shows that the failed sign-in did not emit a session status of its
  // own.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["restoring"].toBool(), true);
  EXPECT_EQ(progress.back()["message"].toString(), "restoring session");
  // The level follows the status being applied and not the error flag still standing on the
  // controller: authError is true here, yet the level is 0. The later status with auth_error set
  // gives 1.
  EXPECT_EQ(progress.back()["level"].toInt(), 0);

  // A later status never overwrites the own JID; a required sign-in shows Login with its text.
  controller.set_login_flow(LoginFlow::Idle);
  // With the failed flow put back to idle, the account saved by the status above decides the page,
  // so it is 3.
  EXPECT_EQ(controller.pageMode(), 3);
  // This status says logged_in and auth_error together, and the error wins: the error text is set
  // and accountPresent turns false although an account is given. With an idle flow and no usable
  // account, the page falls back to 1.
  controller.update_session_status({.message = "password changed",
                                    .account = "bob@example.org",
                                    .logged_in = true,
                                    .auth_error = true});
  // The own JID keeps the first account while currentAccount moves on to the new one, so code that
  // needs the shown account must not read ownJid for it.
  EXPECT_EQ(controller.ownJid(), "alice@example.org");
  EXPECT_EQ(controller.currentAccount(), "bob@example.org");
  EXPECT_FALSE(controller.accountPresent());
  EXPECT_EQ(controller.pageMode(), 1);
  EXPECT_EQ(controller.authErrorMessage(), "password changed");
  EXPECT_EQ(controller.authProgressMessage(), "password changed");
  EXPECT_EQ(progress.back()["level"].toInt(), 1);
  EXPECT_EQ(progress.back()["source"].toString(), "tessarin");

  // Clearing removes the error flag but leaves the last progress text, so the message stays
  // readable after the error itself is dismissed.
  controller.clear_auth_error();
  EXPECT_FALSE(controller.authError());
  EXPECT_EQ(controller.authProgressMessage(), "password changed");
}

// The counters cover one batch of syncs, while the syncing flag follows its own rule. It is on
// while phase 2 is reached without a ready profile, and while a MamCatchup runs. Room joins and
// avatar syncs are counted but do not turn it on.
TEST(ControllerSync, CountsBatchesOfBackgroundSyncs) {
  // Each step: the operation, then total, completed and syncing afterwards.
  struct SyncStep {
    std::function<void(TessarinController&)> apply;
    int total;
    int completed;
    bool syncing;
  };
  // The kind is captured by value, since the returned function is stored in the table and runs
  // long after this call has ended.
  auto start = [](SyncType kind) {
    return [kind](TessarinController& c) { c.note_sync_started(kind); };
  };
  auto finish = [](SyncType kind) {
    return [kind](TessarinController& c) { c.note_sync_finished(kind); };
  };
  // Starting MucJoin twice keeps the total at 1, and finishing ContactAvatars, which never
  // started, changes nothing. MamCatchup raises the total to 2 and, once finished, gives 2 and 1
  // with syncing off although the join still runs. After the join ends at 2 and 2 the batch is
  // complete, so the RoomAvatars start opens a new one at 1 and 0.
  const std::vector<SyncStep> steps{
      {[](TessarinController& c) { c.apply_connection_phase(2); }, 0, 0, true},
      {[](TessarinController& c) { c.set_profile_ready(true); }, 0, 0, false},
      {start(SyncType::MucJoin), 1, 0, false},
      {start(SyncType::MucJoin), 1, 0, false},
      {finish(SyncType::ContactAvatars), 1, 0, false},
      {start(SyncType::MamCatchup), 2, 0, true},
      {finish(SyncType::MamCatchup), 2, 1, false},
      {finish(SyncType::MucJoin), 2, 2, false},
      {start(SyncType::RoomAvatars), 1, 0, false},
      {[](TessarinController& c) { c.clear_syncs(); }, 0, 0, false},
  };
  // One controller serves the whole table, so each row depends on all rows before it. Inserting or
  // moving a row changes what the later ones must expect, and the step number in a failure counts
  // from 0.
  TessarinController controller;
  int step = 0;
  for (const SyncStep& s : steps) {
    s.apply(controller);
    EXPECT_EQ(controller.initialSyncTotal(), s.total) << "step " << step;
    EXPECT_EQ(controller.initialSyncCompleted(), s.completed) << "step " << step;
    EXPECT_EQ(controller.initialSyncing(), s.syncing) << "step " << step;
    ++step;
  }
}

// While a suspend is under way, updateNetworkState neither changes the status nor asks the route
// source. The resume call brings its own online value, classifies the route again and ends the
// suspend.
TEST(ControllerNetwork, ANetworkEventDuringASuspendIsIgnored) {
  tessarin_core::test_support::XdgDirs dirs;
  // Called for its side effect: the sink has to be installed before the controller writes the
  // lines counted below.
  controller_journal();
  TessarinController controller;
  std::vector<std::optional<bool>> asked;
  // The replaced route source records every question and answers without touching the real
  // network. Only an explicit false gives Offline; true and an empty optional both give Unmetered.
  controller.set_route_source([&](std::optional<bool> online) {
    asked.push_back(online);
    return network::RouteClassification{.kind = online && !*online
                                                    ? network::NetworkKind::Offline
                                                    : network::NetworkKind::Unmetered,
                                        .interface = "wlan0",
                                        .wifi = true};
  });
  controller.updateNetworkState(true);
  EXPECT_EQ(controller.networkStatus(), 2);
  // This compares an absolute count, so it holds only if nothing earlier in the process logged the
  // same route line.
  EXPECT_EQ(controller_log_count("network route: interface=wlan0 wifi=true kind=Unmetered"), 1u);
  controller.beginSuspendIntent();
  controller.updateNetworkState(false);
  // The status is still 2 from the first event. Had the false been applied, it would be 1, as
  // after the resume below.
  EXPECT_EQ(controller.networkStatus(), 2);
  EXPECT_EQ(controller_log_count("ignoring network event while suspending XMPP connection"), 1u);
  controller.resumeFromSuspendWithNetworkState(false);
  EXPECT_EQ(controller.networkStatus(), 1);
  EXPECT_FALSE(controller.suspending());
  // Two questions in total: true from the first event and false from the resume. The ignored event
  // would have added another false between them.
  EXPECT_EQ(asked, (std::vector<std::optional<bool>>{true, false}));
}

// Each case sets up one state, requests a suspend and expects exactly one reason in the log.
// Several cases satisfy more than one rule, which fixes the order: session, content hub, transfer,
// live location, then the connectivity mode.
TEST(ControllerSuspend, TheFirstMatchingRuleIsTheOneLogged) {
  tessarin_core::test_support::XdgDirs dirs;
  controller_journal();
  struct SuspendCase {
    const char* name;
    // Runs on a fresh controller before the suspend request, so a case lists only the state that
    // differs from the default.
    std::function<void(TessarinController&)> arrange;
    settings::ConnectivityMode mode;
    std::string line;
  };
  auto online = [](TessarinController& c) { c.set_logged_in(true); };
  const std::vector<SuspendCase> cases{
      {"no session", [](TessarinController&) {}, settings::ConnectivityMode::Polling,
       "suspend skipped: no session and no connect under way"},
      {"connecting counts as a session",
       [](TessarinController& c) {
         // Phase 1 without a login already counts as a session. The decision therefore passes the
         // first rule and stops at the content hub; otherwise it would log the "no session" line.
         c.apply_connection_phase(1);
         c.updateContentHubActive(true);
       },
       settings::ConnectivityMode::Polling, "suspend skipped: content-hub active"},
      {"transfer before live location",
       [&](TessarinController& c) {
         online(c);
         // Transfer and live location are both active, and only the transfer line may appear,
         // because that rule is checked first.
         c.setJingleTransferActive(true);
         c.setLiveLocationActive(true);
       },
       settings::ConnectivityMode::Polling, "suspend skipped: Jingle transfer active"},
      {"live location",
       [&](TessarinController& c) {
         online(c);
         // The mode here is AlwaysConnected, which has a line of its own in the next case, so this
         // row also shows that live location is decided before the mode.
         c.setLiveLocationActive(true);
       },
       settings::ConnectivityMode::AlwaysConnected, "suspend skipped: live location active"},
      {"always connected", online, settings::ConnectivityMode::AlwaysConnected,
       "suspend skipped: nothing covers detached session"},
      {"push keeps running", online, settings::ConnectivityMode::Push,
       "suspend skipped: running unsuspended in background"},
  };
  // Every reason is checked in every case, not only the expected one, so a decision that logs a
  // second reason fails too. A new reason has to be added here to be covered.
  const std::vector<std::string> all_lines{
      "suspend skipped: no session and no connect under way",
      "suspend skipped: content-hub active",
      "suspend skipped: Jingle transfer active",
      "suspend skipped: live location active",
      "suspend skipped: nothing covers detached session",
      "suspend skipped: running unsuspended in background",
  };
  for (const SuspendCase& c : cases) {
    // The mode is a setting outside the controller. It is written anew for each case, before the
    // controller exists, so no case inherits the mode of the one before.
    settings::set_connectivity_mode(c.mode);
    TessarinController controller;
    c.arrange(controller);
    // The journal keeps growing across cases and tests, so the counts are taken before the request
    // and subtracted afterwards. The expected line must rise by 1 and the other five by 0.
    std::vector<std::size_t> before;
    for (const auto& line : all_lines) before.push_back(controller_log_count(line));
    controller.suspendDisconnect();
    for (std::size_t i = 0; i < all_lines.size(); ++i) {
      EXPECT_EQ(controller_log_count(all_lines[i]) - before[i], all_lines[i] == c.line ? 1u : 0u)
          << c.name << ": " << all_lines[i];
    }
    // A skipped suspend must not leave the suspending flag set, since network events are ignored
    // while it is.
    EXPECT_FALSE(controller.suspending()) << c.name;
  }
}

// With no actors attached, a call that would need one returns an empty map, while a call the
// controller can decide from its own fields still gives a real answer. An empty map therefore
// differs from a failure map such as the one for "no current account".
TEST(ControllerWithoutActors, SendsNothingAndAnswersFromItsOwnFields) {
  TessarinController controller;
  EXPECT_EQ(controller.connectCurrent(),
            tessarin::gui::controller::map_from_simple(false, "no current account"));
  // The account is taken over at once, without waiting for a connection, so currentAccount and
  // accountPresent change even though nothing can be sent.
  controller.connectAccount("", "carol@example.org");
  EXPECT_EQ(controller.currentAccount(), "carol@example.org");
  EXPECT_TRUE(controller.accountPresent());
  EXPECT_TRUE(controller.connectCurrent().isEmpty()) << "a send is due but there is no actor";
  // Nothing was sent, so no JID may be left marked as pending; a leftover entry would stand for a
  // connect attempt that never started.
  EXPECT_TRUE(controller.pending_connect_jid().empty());
  EXPECT_TRUE(controller.logout().isEmpty());
  EXPECT_EQ(controller.currentAccount(), "carol@example.org") << "logout needs the actor";
  EXPECT_TRUE(controller.switchAccount("dave@example.org").isEmpty());

  std::vector<QString> classified;
  QObject::connect(&controller, &TessarinController::entityClassified,
                   [&](const QString& jid, bool is_muc, bool ok, bool known) {
                     // With nobody to ask, the signal still fires, with all three flags false. The
                     // listener gets an answer for its JID and is not left waiting.
                     EXPECT_FALSE(is_muc || ok || known);
                     classified.push_back(jid);
                   });
  controller.classifyEntity("room@conference.example.org");
  EXPECT_EQ(classified, (std::vector<QString>{"room@conference.example.org"}));
  // Starts as true so that the false expected below can come only from the signal. If no signal
  // were emitted, the check would fail.
  bool reconciled = true;
  QObject::connect(&controller, &TessarinController::privacyPolicyReconciled,
                   [&](bool value) { reconciled = value; });
  controller.reconcilePrivacyPolicy();
  EXPECT_FALSE(reconciled);

  int refreshed = 0;
  QObject::connect(&controller, &TessarinController::chatsRefreshedFromPush, [&] { ++refreshed; });
  // Unlike the two calls above, this one stays silent without an actor, since the signal would
  // announce a refresh that did not take place.
  controller.refreshChatsFromDb();
  EXPECT_EQ(refreshed, 0) << "no command actor has refreshed the chat list";
  EXPECT_TRUE(controller.getCachedStickers().isEmpty());
  EXPECT_TRUE(controller.requestProviderInfo().isEmpty());
}

TEST(ControllerText, DisplaysJidsAndChannelNames) {
  TessarinController controller;
  // The doubled backslash is C++ escaping, so the controller receives d\27artagnan. In JID
  // escaping \27 stands for an apostrophe, and the display form turns it back.
  EXPECT_EQ(controller.displayJid("d\\27artagnan@musketeers.lit"), "d'artagnan@musketeers.lit");
  // Text that does not parse as a JID comes back unchanged, so a caller can pass any string
  // without checking it first.
  EXPECT_EQ(controller.displayJid("not a jid"), "not a jid");
  EXPECT_EQ(controller.channelDisplayName("plain text"), "plain text");
  EXPECT_EQ(
      controller.channelDisplayName("xmpp:juliet@capulet.lit?pubsub;node=urn:xmpp:microblog:0"),
      "juliet");
  // Only the presence of an anchor is checked, which leaves the exact attributes and the markup
  // around it free to change.
  EXPECT_TRUE(controller.linkifyText("see https://example.org").contains("<a href="));
}

}  // namespace controller_test
}  // namespace
