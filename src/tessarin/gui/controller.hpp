/*
 * Mirrors actor-held state in plain fields for QML and declares two ways to write them: camelCase
 * setters behind the properties, and snake_case transitions used by the event handlers and by C++
 * code. An invokable that needs an actor posts a message and is done; the result comes back later
 * as an answered call or an application event, which changes fields and raises signals. The class
 * has no lock, so its fields have to be read and written on the GUI thread. Until reinit has run,
 * model_actor_ is empty and there is no actor to post to.
 */
#pragma once

// The application-wide session object of the QML pages: sign-in, accounts, registration, the
// connection phase, network and suspend, presence, contacts, blocking, locations, channels,
// push, diagnostics, file staging and three text helpers. Module tessarin::gui::controller.
//
// The main page creates one and assigns `registry`; reinit starts its model actor, subscribes
// it to every application event, takes the command actor's address, asks for the session
// status and sets `ready`. Invokables never wait: they post one message (to the model actor,
// which forwards it and applies the answer, or straight to the command actor) and return.
// Answers and events reach QML as property changes and signals.
//
// Every property is writable from QML; such a write emits the notify signal even when the value
// is the same. The state machine's setters below compare first and emit only on change.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rt/actor.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/blocking.hpp"
#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/own_location.hpp"
#include "tessarin_app/commands/messages/provider.hpp"
#include "tessarin_app/commands/messages/settings.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/network.hpp"

namespace tessarin_proto::events {
class AppEvent;
// A scoped enum declared without a base type has int underneath, which makes it complete here.
// That is what lets std::set<SyncType> be a member further down; a definition with another
// underlying type would clash with this line.
enum class SyncType;
}  // namespace tessarin_proto::events

namespace tessarin_core::models {
// Named only in a reference to a vector of it, so the declaration is enough; a source file that
// touches the elements needs the full struct.
struct AuthProgressEvent;
}  // namespace tessarin_core::models

namespace tessarin::gui::location_sharers {
// Enough for the stored pointer. Converting that pointer to QObject* needs the full class, which
// is why locationSharers() has no body in this header.
class LocationSharersModel;
}  // namespace tessarin::gui::location_sharers

namespace tessarin::gui::controller {

// Target for the controller's own log lines. The event handlers log under the second target, so
// connection timings and sync failures can be filtered separately.
inline constexpr std::string_view kControllerTarget = "tessarin::gui::controller";
inline constexpr std::string_view kHandlersTarget = "tessarin::gui::controller::handlers";

// The pageMode property is a plain int, so these numbers are a contract with the pages and must
// not be changed on one side alone. The field behind it starts at 0, the value of Splash.
enum class PageMode { Splash = 0, Login = 1, AuthProgress = 2, Main = 3 };
// State of one sign-in attempt. A LoginFailed event counts only while this is InProgress; in Idle
// or Failed it is dropped and the error text stays as it was.
enum class LoginFlow { Idle = 0, InProgress = 1, Failed = 2 };

// Declared ahead so that the class can offer it as a nested alias. Code that uses Handlers::Actor
// or Handlers::Context needs the full definition from handlers.hpp.
struct Handlers;

// Event handlers reach the live object through with_model, which hands their callback a reference
// to it. They use the snake_case setters for most changes; where they call a camelCase one, they
// often compare first, because that setter notifies even for an equal value.
class TessarinController : public tessarin::actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn WRITE setLoggedIn NOTIFY loggedInChanged)
  Q_PROPERTY(int pageMode READ pageMode WRITE setPageMode NOTIFY pageModeChanged)
  Q_PROPERTY(bool profileReady READ profileReady WRITE setProfileReady NOTIFY profileReadyChanged)
  Q_PROPERTY(QString authProgressMessage READ authProgressMessage WRITE setAuthProgressMessage
                 NOTIFY authProgressMessageChanged)
  Q_PROPERTY(bool authError READ authError WRITE setAuthError NOTIFY authErrorChanged)
  Q_PROPERTY(QString authErrorMessage READ authErrorMessage WRITE setAuthErrorMessage NOTIFY
                 authErrorMessageChanged)
  Q_PROPERTY(bool mucJoinsInProgress READ mucJoinsInProgress WRITE setMucJoinsInProgress NOTIFY
                 mucJoinsInProgressChanged)
  Q_PROPERTY(bool ambientLocationRequesting READ ambientLocationRequesting WRITE
                 setAmbientLocationRequesting NOTIFY ambientLocationRequestingChanged)
  Q_PROPERTY(QString ambientLocationError READ ambientLocationError WRITE setAmbientLocationError
                 NOTIFY ambientLocationErrorChanged)
  Q_PROPERTY(bool reconnectingFromSuspend READ reconnectingFromSuspend WRITE
                 setReconnectingFromSuspend NOTIFY reconnectingFromSuspendChanged)
  Q_PROPERTY(bool connectionResumed READ connectionResumed WRITE setConnectionResumed NOTIFY
                 connectionResumedChanged)
  Q_PROPERTY(bool migrationInProgress READ migrationInProgress WRITE setMigrationInProgress NOTIFY
                 migrationInProgressChanged)
  Q_PROPERTY(QString migrationMessage READ migrationMessage WRITE setMigrationMessage NOTIFY
                 migrationMessageChanged)
  Q_PROPERTY(
      bool initialSyncing READ initialSyncing WRITE setInitialSyncing NOTIFY initialSyncingChanged)
  Q_PROPERTY(int initialSyncTotal READ initialSyncTotal WRITE setInitialSyncTotal NOTIFY
                 initialSyncTotalChanged)
  Q_PROPERTY(int initialSyncCompleted READ initialSyncCompleted WRITE setInitialSyncCompleted NOTIFY
                 initialSyncCompletedChanged)
  Q_PROPERTY(QString currentAccount READ currentAccount WRITE setCurrentAccount NOTIFY
                 currentAccountChanged)
  Q_PROPERTY(QString ownJid READ ownJid WRITE setOwnJid NOTIFY ownJidChanged)
  Q_PROPERTY(QString ownAvatar READ ownAvatar WRITE setOwnAvatar NOTIFY ownAvatarChanged)
  Q_PROPERTY(
      int networkStatus READ networkStatus WRITE setNetworkStatus NOTIFY networkStatusChanged)
  Q_PROPERTY(int connectionPhase READ connectionPhase WRITE setConnectionPhase NOTIFY
                 connectionPhaseChanged)
  Q_PROPERTY(
      bool accountPresent READ accountPresent WRITE setAccountPresent NOTIFY accountPresentChanged)
  Q_PROPERTY(int selfAvailability READ selfAvailability WRITE setSelfAvailability NOTIFY
                 selfPresenceChanged)
  Q_PROPERTY(bool pushCleanupPending READ pushCleanupPending WRITE setPushCleanupPending NOTIFY
                 pushCleanupPendingChanged)
  Q_PROPERTY(bool liveLocationActive READ liveLocationActive WRITE setLiveLocationActive NOTIFY
                 liveLocationActiveChanged)
  Q_PROPERTY(bool jingleTransferActive READ jingleTransferActive WRITE setJingleTransferActive
                 NOTIFY jingleTransferActiveChanged)
  Q_PROPERTY(QObject* locationSharers READ locationSharers WRITE setLocationSharers NOTIFY
                 locationSharersChanged)
  Q_PROPERTY(int pushStatus READ pushStatus WRITE setPushStatus NOTIFY pushStatusChanged)
  Q_PROPERTY(bool pushBlocked READ pushBlocked WRITE setPushBlocked NOTIFY pushBlockedChanged)
  Q_PROPERTY(QString pushValidationState READ pushValidationState WRITE setPushValidationState
                 NOTIFY pushValidationChanged)
  Q_PROPERTY(QString pushValidationMessage READ pushValidationMessage WRITE setPushValidationMessage
                 NOTIFY pushValidationChanged)
  Q_PROPERTY(bool ready READ ready WRITE setReady NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  using Handlers = tessarin::gui::controller::Handlers;
  using Actor = tessarin::actor::ConnectedModelActor<TessarinController>;

  explicit TessarinController(QObject* parent = nullptr);
  ~TessarinController() override;

  // ---- Connection to the actors ----
  void reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) override;
  // The view points at a constant with static storage, so the caller may keep it without copying
  // the text.
  std::string_view log_target() const override { return kControllerTarget; }
  std::string_view query_log_target() const override { return kHandlersTarget; }
  // Holds no address before the actor is started, so test it before sending. It returns a
  // reference to the field, which means a later change shows through it too.
  const std::optional<rt::Addr<Actor>>& model_actor() const { return model_actor_; }

  // ---- Property reads, and the writes of QML (these always notify) ----
  bool loggedIn() const { return logged_in_; }
  // The twin of set_logged_in, differing in name style and in when it notifies: writing false over
  // false raises loggedInChanged here but not there. The same pairing runs through many of the
  // setters below, so check which one a call means.
  void setLoggedIn(bool value);
  int pageMode() const { return page_mode_; }
  void setPageMode(int value);
  bool profileReady() const { return profile_ready_; }
  void setProfileReady(bool value);
  QString authProgressMessage() const { return auth_progress_message_; }
  void setAuthProgressMessage(const QString& value);
  bool authError() const { return auth_error_; }
  void setAuthError(bool value);
  QString authErrorMessage() const { return auth_error_message_; }
  void setAuthErrorMessage(const QString& value);
  bool mucJoinsInProgress() const { return muc_joins_in_progress_; }
  void setMucJoinsInProgress(bool value);
  bool ambientLocationRequesting() const { return ambient_location_requesting_; }
  void setAmbientLocationRequesting(bool value);
  QString ambientLocationError() const { return ambient_location_error_; }
  void setAmbientLocationError(const QString& value);
  bool reconnectingFromSuspend() const { return reconnecting_from_suspend_; }
  void setReconnectingFromSuspend(bool value);
  bool connectionResumed() const { return connection_resumed_; }
  void setConnectionResumed(bool value);
  bool migrationInProgress() const { return migration_in_progress_; }
  void setMigrationInProgress(bool value);
  QString migrationMessage() const { return migration_message_; }
  void setMigrationMessage(const QString& value);
  bool initialSyncing() const { return initial_syncing_; }
  void setInitialSyncing(bool value);
  int initialSyncTotal() const { return initial_sync_total_; }
  void setInitialSyncTotal(int value);
  int initialSyncCompleted() const { return initial_sync_completed_; }
  void setInitialSyncCompleted(int value);
  QString currentAccount() const { return current_account_; }
  void setCurrentAccount(const QString& value);
  QString ownJid() const { return own_jid_; }
  void setOwnJid(const QString& value);
  QString ownAvatar() const { return own_avatar_; }
  void setOwnAvatar(const QString& value);
  int networkStatus() const { return network_status_; }
  void setNetworkStatus(int value);
  int connectionPhase() const { return connection_phase_; }
  void setConnectionPhase(int value);
  bool accountPresent() const { return account_present_; }
  void setAccountPresent(bool value);
  int selfAvailability() const { return self_availability_; }
  // Notifies through selfPresenceChanged. There is no selfAvailabilityChanged signal, so a C++
  // connect has to name the former.
  void setSelfAvailability(int value);
  bool pushCleanupPending() const { return push_cleanup_pending_; }
  void setPushCleanupPending(bool value);
  bool liveLocationActive() const { return live_location_active_; }
  void setLiveLocationActive(bool value);
  bool jingleTransferActive() const { return jingle_transfer_active_; }
  void setJingleTransferActive(bool value);
  QObject* locationSharers() const;
  // Rejected with a warning: the list belongs to the controller.
  void setLocationSharers(QObject* value);
  int pushStatus() const { return push_status_; }
  void setPushStatus(int value);
  bool pushBlocked() const { return push_blocked_; }
  void setPushBlocked(bool value);
  QString pushValidationState() const { return push_validation_state_; }
  // State and message share one notify signal. Writing them one after the other raises it twice,
  // the first time with the new state beside the old message; use set_push_validation to change
  // both.
  void setPushValidationState(const QString& value);
  QString pushValidationMessage() const { return push_validation_message_; }
  void setPushValidationMessage(const QString& value);
  // The flag has no field in this class: ready() and set_ready() are inherited, and only the
  // signal is declared here.
  void setReady(bool value) { set_ready(value); }

  // ---- Session, sign-in and registration ----
  Q_INVOKABLE QVariantMap getSessionStatus();
  // The returned map is built before the actor has answered, so it cannot hold the outcome of the
  // sign-in. Outcomes arrive later through signals such as connectXmppProfileFinished and
  // logoutFinished.
  Q_INVOKABLE QVariantMap connectCurrent();
  Q_INVOKABLE QVariantMap connectXmppProfile(const QString& jid, const QString& password);
  Q_INVOKABLE QVariantMap connectAccount(const QString& profile, const QString& jid);
  Q_INVOKABLE QVariantMap switchAccount(const QString& profile);
  Q_INVOKABLE QVariantMap forgetSavedProfile();
  Q_INVOKABLE QVariantMap logout();
  // The reply comes as one of the registration signals: a form to fill in, success, failure or no
  // support. A form can come again with its error text set, so a page should expect
  // registrationFormReceived more than once.
  Q_INVOKABLE void startRegistration(const QString& server);
  Q_INVOKABLE void submitRegistration(const QVariantMap& fields);
  Q_INVOKABLE void cancelRegistration();
  Q_INVOKABLE void setOwnLanguage(const QString& lang);

  // ---- Presence, contacts, rooms and blocking ----
  Q_INVOKABLE void sendPresence(bool available);
  Q_INVOKABLE void setClientActive(bool active);
  Q_INVOKABLE void requestSelfPresence();
  Q_INVOKABLE void setSelfPresence(int availability, const QString& status);
  Q_INVOKABLE void sendAttention(const QString& chatId);
  Q_INVOKABLE void approveSubscription(const QString& jid, bool reciprocate);
  Q_INVOKABLE void declineSubscription(const QString& jid);
  Q_INVOKABLE void requestPendingSubscriptions();
  Q_INVOKABLE void joinMuc(const QString& chat_id);
  Q_INVOKABLE void disconnectMuc(const QString& chat_id);
  Q_INVOKABLE void leaveChat(const QString& chat_id, bool is_group);
  Q_INVOKABLE void removeBookmark(const QString& room_jid);
  // Returns nothing to the page. A failed add is announced by the ContactAddFailed event, which
  // becomes contactAddFailed with the jid and a message.
  Q_INVOKABLE void addContact(const QString& jid, const QString& name);
  Q_INVOKABLE void addRosterContact(const QString& jid, const QString& name, const QString& group);
  Q_INVOKABLE void subscribePresenceFromUri(const QString& jid, const QString& name);
  Q_INVOKABLE void unsubscribePresence(const QString& jid);
  Q_INVOKABLE void removeRosterContact(const QString& jid);
  // The result arrives as entityClassified. That signal repeats the jid, so a page with several
  // requests open can match each result to its row.
  Q_INVOKABLE void classifyEntity(const QString& jid);
  Q_INVOKABLE void removeContact(const QString& jid);
  Q_INVOKABLE void setContactName(const QString& jid, const QString& name);
  // A page should change its display on blockStateChanged, which is raised by the ContactBlocked
  // event, and not on the return of this call.
  Q_INVOKABLE void blockContact(const QString& jid);
  Q_INVOKABLE void unblockContact(const QString& jid);
  Q_INVOKABLE void getBlockList();
  Q_INVOKABLE void requestContactStatus(const QString& jid);

  // ---- Locations ----
  Q_INVOKABLE void publishAmbientLocation(double latitude, double longitude, bool force);
  Q_INVOKABLE void publishLiveLocationFix(double latitude, double longitude);
  Q_INVOKABLE void stopAmbientLocation();
  Q_INVOKABLE void applyLocationAudience();
  Q_INVOKABLE void retryAmbientLocationFix();
  Q_INVOKABLE void reportAmbientLocationFix(bool requesting, const QString& error);
  Q_INVOKABLE void addLocationRecipients(const QStringList& jids);
  Q_INVOKABLE void removeLocationRecipients(const QStringList& jids);
  Q_INVOKABLE void requestLocationRecipients();
  Q_INVOKABLE void requestPublishedLocation();
  Q_INVOKABLE void refreshLocationAudience();
  Q_INVOKABLE void requestContactLocation(const QString& jid);
  Q_INVOKABLE void requestContactLocations();

  // ---- Network, suspend and content hub ----
  Q_INVOKABLE void updateNetworkState(bool online);
  Q_INVOKABLE void updateKernelNetworkState();
  Q_INVOKABLE void resumeFromSuspendWithNetworkState(bool online);
  Q_INVOKABLE void resumeFromSuspendWithKernelNetworkState();
  Q_INVOKABLE void beginSuspendIntent();
  Q_INVOKABLE void suspendDisconnect();
  Q_INVOKABLE void suspendReconnect();
  Q_INVOKABLE void updateContentHubActive(bool active);

  // ---- Chats, notifications, push, channels and server ----
  Q_INVOKABLE void refreshChatsFromDb();
  Q_INVOKABLE void replyFromNotification(const QString& chat_id, const QString& quoted_message_id,
                                         const QString& text);
  Q_INVOKABLE void markChatReadFromNotification(const QString& chat_id);
  Q_INVOKABLE QVariantMap getCachedStickers();
  Q_INVOKABLE void registerPushToken(const QString& token);
  Q_INVOKABLE void setPushNotificationsEnabled(bool enabled);
  Q_INVOKABLE QVariantMap requestProviderInfo();
  Q_INVOKABLE void refreshServerInfo();
  Q_INVOKABLE void followChannel(const QString& service_jid, const QString& node);
  Q_INVOKABLE void unfollowChannel(const QString& channel_id);
  Q_INVOKABLE void browseChannels(const QString& service);
  Q_INVOKABLE void requestChannelNodeAvatar(const QString& service, const QString& node);
  Q_INVOKABLE void checkContactBlog(const QString& jid);
  Q_INVOKABLE void requestRoomActivity(const QString& jid);

  // ---- Diagnostics, privacy and data usage ----
  Q_INVOKABLE void reconcilePrivacyPolicy();
  Q_INVOKABLE void enforceAnalyticsConsent();
  Q_INVOKABLE void clearDataUsage();
  Q_INVOKABLE void clearAnalytics();
  Q_INVOKABLE void requestDataUsage(int days, int tz_offset_secs, bool daily);
  Q_INVOKABLE void requestUsageHourOfDay(int days, int tz_offset_secs);
  Q_INVOKABLE void requestDataUsageOperations(int days, const QString& category);
  Q_INVOKABLE void requestDataUsagePeers(int days, const QString& category,
                                         const QString& operation);
  Q_INVOKABLE void requestConnectionHealth(int days);
  Q_INVOKABLE void requestReconnectEvents(int days);
  Q_INVOKABLE void requestReconnectSessions(int days);
  Q_INVOKABLE void requestTopPeers(int days);
  Q_INVOKABLE void requestReconnectCounts(int days, int tz_offset_secs, bool daily);

  // ---- Files (no shutdown guard) ----
  Q_INVOKABLE QVariantMap stageForExport(const QString& url);
  Q_INVOKABLE QVariantMap stageForImport(const QString& url);
  Q_INVOKABLE QVariantMap saveAttachment(const QString& url, const QString& mimetype);
  Q_INVOKABLE void cleanupExport(const QString& path);

  // ---- Text helpers (no guard, no state) ----
  Q_INVOKABLE QString displayJid(const QString& jid) const;
  Q_INVOKABLE QString linkifyText(const QString& text) const;
  Q_INVOKABLE QString channelDisplayName(const QString& channel_id) const;

  // ---- The state machine: setters that notify only on change ----
  LoginFlow login_flow() const { return login_flow_; }
  bool status_known() const { return status_known_; }
  bool has_saved_account() const { return has_saved_account_; }
  bool suspending() const { return suspending_; }
  bool content_hub_active() const { return content_hub_active_; }
  // An empty string stands for no pending jid; a dropped connection resets it to that. The
  // reference follows the field, so copy the text if it must survive the next
  // set_pending_connect_jid.
  const std::string& pending_connect_jid() const { return pending_connect_jid_; }
  // A set and not a counter: two SyncStarted events of the same kind leave one entry, so one
  // finish of that kind is enough to remove it.
  const std::set<tessarin_proto::events::SyncType>& syncs_in_progress() const {
    return syncs_in_progress_;
  }

  void set_has_saved_account(bool value);
  void set_login_flow(LoginFlow flow);
  // Moves the flow on without taking a text. The LoginFailed handler calls it first and then
  // passes the message to set_auth_error and emit_progress_line.
  void fail_login_flow();
  // Applies a session status; returns its logged-in flag.
  bool update_session_status(const tessarin_core::controller::SessionStatus& status);
  // Applies the answer to a sign-in; returns whether it succeeded.
  bool update_connect_profile_result(const tessarin_core::controller::SimpleResponse& answer);
  // Takes a batch so that several steps can be applied in one message. The AuthProgress handler
  // wraps each event it gets as a batch of one.
  void update_auth_progress(const std::vector<tessarin_core::models::AuthProgressEvent>& events);
  // Takes the message, whereas the similarly named setAuthError takes the flag. Mixing them up can
  // compile: a string literal passed to setAuthError converts to true and its text is lost.
  void set_auth_error(const QString& text);
  void clear_auth_error();
  void set_current_account(const QString& jid);
  void clear_current_account();
  // The event handlers compare this exact text with the jid of a photo update to decide whether
  // the photo is the user's own, so it has to be set before such updates can match.
  void set_own_jid(const QString& jid);
  // Suits repeated photo updates, since an unchanged url stays silent. The handler for normalized
  // avatars uses setOwnAvatar instead, after its own check that the old url is still shown.
  void set_own_avatar(const QString& url);
  void set_logged_in(bool value);
  // The event handler passes the phase enum cast to int, so the enumerator values are the numbers
  // that reach this method.
  void apply_connection_phase(int phase);
  // Three flags in a row are easy to swap. The connection handler uses two combinations: true,
  // true, false once connected, and false, false, true for a drop outside a resume from suspend.
  void emit_connection_changed(bool online, bool bound, bool lost);
  // Set by the ProfileReady event and taken back when the connection drops during a reconnect from
  // suspend, where no connection-lost notice is raised.
  void set_profile_ready(bool ready);
  void logout_transition();
  // Each start needs a matching note_sync_finished with the same kind, or that kind stays in
  // syncs_in_progress_ until clear_syncs.
  void note_sync_started(tessarin_proto::events::SyncType kind);
  // Called for a failed sync as well as a completed one. Otherwise one SyncError would leave its
  // kind marked as running.
  void note_sync_finished(tessarin_proto::events::SyncType kind);
  // Used when the connection drops, because the finish events of syncs that were cut off cannot be
  // counted on to arrive.
  void clear_syncs();
  void update_sync_status();
  // An empty optional means that the platform gave no online flag, so the kernel's default route
  // decides; true or false passes the platform's word on. Empty and false are therefore different
  // inputs.
  void update_network_state(std::optional<bool> platform_online);
  // Logs the route, stores its kind process-wide and in networkStatus; tells the command actor
  // when `notify`. Returns the previous and the new kind.
  std::pair<tessarin_core::network::NetworkKind, tessarin_core::network::NetworkKind>
  apply_network_state(const tessarin_core::network::RouteClassification& route, bool notify);
  // Follows the same convention as update_network_state: an empty value selects the kernel's
  // route, a set one the platform's flag.
  void resume_from_suspend(std::optional<bool> platform_online);
  // Takes flag and text together because one Migration event carries both. The two properties have
  // separate notify signals, so a page cannot count on seeing both change at once.
  void set_migration(bool in_progress, const QString& message);
  // The order against set_ambient_location_error matters: the handlers clear the error before
  // raising this flag, and lower the flag before storing an error, so a running request is not
  // shown with an old error.
  void set_ambient_location_requesting(bool flag);
  // An empty text means no error. The handler for a finished fix passes one when the event has
  // none, which also wipes the error of an earlier attempt.
  void set_ambient_location_error(const QString& text);
  void set_muc_joins_in_progress(bool flag);
  void set_connection_resumed(bool flag);
  void set_self_availability(int value);
  // Raises no signal, since no property exposes this value. The argument is taken by value and
  // moved, so a temporary is not copied.
  void set_pending_connect_jid(std::string jid) { pending_connect_jid_ = std::move(jid); }
  // A transfer's latest phase: the flag `jingleTransferActive` holds while any transfer is
  // offered, negotiating or transferring.
  void note_transfer_phase(const std::string& id, std::string_view phase);
  // Both texts, then one pushValidationChanged.
  void set_push_validation(const QString& state, const QString& message);
  // Replaces every row of locationSharers (the photos by their centred variants), then
  // emits locationSharersChanged.
  void replace_location_sharers(const std::vector<tessarin_core::models::ContactMapRow>& rows);
  // The session dropped: no transfer runs any more.
  void clear_transfers();
  // Emits authProgress with the controller's own progress map.
  void emit_progress_line(const QString& message, int level);

  // How the route is classified: the kernel's default route, or the platform's online flag.
  // Tests replace it; the default reads the real route table.
  using RouteSource =
      std::function<tessarin_core::network::RouteClassification(std::optional<bool>)>;
  // The function must not be empty, since calling an empty std::function throws
  // std::bad_function_call. It also has to cope with an empty optional, the case without a
  // platform flag.
  void set_route_source(RouteSource source) { route_source_ = std::move(source); }

  // ---- Applying answers (on the GUI thread, from the model actor) ----
  void answered(std::type_identity<tessarin_app::commands::messages::RequestSessionStatus>,
                tessarin_core::controller::SessionStatus status);
  // The type_identity argument holds no data. It names the request, so the compiler picks the
  // overload by request and two requests could share a payload type without ambiguity. A new
  // request answered this way needs its own overload.
  void answered(std::type_identity<tessarin_app::commands::messages::RequestBlockList>,
                std::vector<xmpp::BareJid> jids);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestContactStatus>,
                tessarin_core::models::ContactStatusPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestCachedStickers>,
                tessarin_core::models::CachedStickersPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::FollowChannelRequested>,
                tessarin_core::models::FollowChannelPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChannelBrowse>,
                tessarin_core::models::ChannelBrowsePayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChannelNodeAvatar>,
                tessarin_core::models::ChannelNodeAvatarPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestContactHasBlog>,
                tessarin_core::models::ContactBlogPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestRoomActivity>,
                tessarin_core::models::RoomActivityPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestContactLocation>,
                tessarin_core::models::ContactLocationPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestLocationAudience>,
                tessarin_core::models::LocationAudiencePayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestProviderInfo>,
                tessarin_core::models::ProviderInfoPayload payload);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestServerInfo>,
                tessarin_core::models::ServerInfoSummary summary);

 signals:
  // Payloads are Qt maps and lists so that QML reads them as plain objects and arrays without a
  // registered type. They are implicitly shared, so passing them by value does not copy the
  // contents.
  void sessionStatus(QVariantMap payload);
  void authProgress(QVariantMap payload);
  void connectXmppProfileFinished(QVariantMap payload);
  void logoutFinished(QVariantMap payload);
  void cachedStickersLoaded(QVariantMap payload);
  void followChannelFinished(QVariantMap payload);
  void channelBrowseFinished(QVariantMap payload);
  // A bare notice without data; a page that wants the new state has to request it.
  void channelDiscoveryChanged();
  void channelNodeAvatarReady(QVariantMap payload);
  void contactBlogChecked(QVariantMap payload);
  void roomActivityLoaded(QVariantMap payload);
  void contactStatusLoaded(QVariantMap payload);
  void blockListLoaded(QVariantMap payload);
  void contactLocationLoaded(QVariantMap payload);
  // Test hasLocation before using the coordinates. Without a position both are sent as 0.0, which
  // is also a valid point on the map.
  void contactLocationUpdated(QString jid, double latitude, double longitude, bool hasLocation,
                              QString label);
  void contactLocationsLoaded(QVariantList rows);
  // One signal serves both directions: ContactBlocked raises it with true and ContactUnblocked
  // with false.
  void blockStateChanged(QString jid, bool blocked);
  void contactNameUpdated(QString jid, QString name);
  void contactPublishedNickUpdated(QString jid, QString nick);
  // The flags are forwarded as the event holds them, so isMuc has some value even when ok is
  // false; look at ok first.
  void entityClassified(QString jid, bool isMuc, bool ok, bool known);
  void xmppUriActionFinished(int action, QString jid, bool success, QString message);
  void contactAddFailed(QString jid, QString message);
  // An empty nick means that the request came without one, so the page needs a fallback such as
  // the jid.
  void subscriptionRequested(QString jid, QString nick);
  void pendingSubscriptionsLoaded(QVariantList rows);
  void locationRecipientsLoaded(QVariantList rows);
  void locationAudienceLoaded(QVariantMap payload);
  // An empty map tells the page that no location is published; it is sent when the ambient
  // location is cleared.
  void publishedLocationLoaded(QVariantMap location);
  void selfPresenceLoaded(int availability, QString status);
  void privacyPolicyReconciled(bool needsReaccept);
  void providerInfoLoaded(QVariantMap payload);
  void serverInfoUpdated(QVariantMap payload);
  void dataUsageLoaded(QVariantList rows);
  void usageHourOfDayLoaded(QVariantList rows);
  void dataUsageOperationsLoaded(QVariantList rows);
  void dataUsagePeersLoaded(QVariantList rows);
  void dataUsageCleared(bool success);
  void analyticsCleared(bool success);
  void connectionHealthLoaded(QVariantList rows);
  void reconnectEventsLoaded(QVariantList rows);
  void reconnectSessionsLoaded(QVariantList rows);
  void reconnectCountsLoaded(QVariantList rows);
  void topPeersLoaded(QVariantList rows);
  // The variant holds a map with server, instructions, error and fields. A missing instruction or
  // error text arrives as an empty string.
  void registrationFormReceived(QVariant form);
  void registrationSucceeded(QString jid, QString password);
  void registrationFailed(QString error);
  void registrationNotSupported();
  // The notify signals carry no value: a listener reads the property again. A setter must
  // therefore store the new value before it emits, or the page reads the old one.
  void loggedInChanged();
  void pageModeChanged();
  void chatsRefreshedFromPush();
  void profileReadyChanged();
  void authProgressMessageChanged();
  void authErrorChanged();
  void authErrorMessageChanged();
  void mucJoinsInProgressChanged();
  void ambientLocationRequestingChanged();
  void ambientLocationErrorChanged();
  void ambientLocationRetryRequested();
  void migrationInProgressChanged();
  void migrationMessageChanged();
  void reconnectingFromSuspendChanged();
  void connectionResumedChanged();
  void initialSyncingChanged();
  void initialSyncTotalChanged();
  void initialSyncCompletedChanged();
  void currentAccountChanged();
  void ownJidChanged();
  void ownAvatarChanged();
  void networkStatusChanged();
  void connectionPhaseChanged();
  void accountPresentChanged();
  void selfPresenceChanged();
  void pushCleanupPendingChanged();
  void liveLocationActiveChanged();
  void jingleTransferActiveChanged();
  void locationSharersChanged();
  void pushStatusChanged();
  void pushBlockedChanged();
  void pushValidationChanged();
  void readyChanged();

 protected:
  // The base class owns the ready flag but cannot emit a signal declared here, so it needs this
  // override as its way to readyChanged.
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  // The shutdown guard: the registry exists and has begun shutting down.
  bool guarded() const { return shutting_down(); }
  // Takes no argument, so the result can rest only on state that the controller already holds. A
  // transition has to store its new values before calling it.
  void recompute_page_mode();
  // Only declared here, as is post_to_command_actor. A source file that calls either must see the
  // template's body, or linking fails for that message type.
  template <class M>
  void post_to_actor(M message);
  // The command actor's address may be missing, which is why the connection handler tests
  // command_actor() before it sends. Code that posts has to allow for the same case.
  template <class M>
  void post_to_command_actor(M message);

  // Properties.
  bool logged_in_ = false;
  // Kept as an int to match the property type; compare it with a PageMode only after a cast.
  int page_mode_ = 0;
  bool profile_ready_ = false;
  QString auth_progress_message_;
  bool auth_error_ = false;
  QString auth_error_message_;
  bool muc_joins_in_progress_ = false;
  bool ambient_location_requesting_ = false;
  QString ambient_location_error_;
  // Decides how a dropped connection is treated. While true, the drop only takes back
  // profileReady; while false, it is announced as a lost connection.
  bool reconnecting_from_suspend_ = false;
  bool connection_resumed_ = false;
  bool migration_in_progress_ = false;
  QString migration_message_;
  bool initial_syncing_ = false;
  int initial_sync_total_ = 0;
  int initial_sync_completed_ = 0;
  // Not interchangeable with own_jid_: normalized avatars are matched against this text, photo
  // updates against own_jid_.
  QString current_account_;
  QString own_jid_;
  QString own_avatar_;
  int network_status_ = 0;
  int connection_phase_ = 0;
  bool account_present_ = false;
  int self_availability_ = 0;
  bool push_cleanup_pending_ = false;
  bool live_location_active_ = false;
  // Written along two paths: the JingleTransferActive event sets it directly, and
  // FileTransferUpdated goes through note_transfer_phase. The event handled last decides the
  // value.
  bool jingle_transfer_active_ = false;
  // Has no initializer, unlike the other plain fields, so the constructor has to set it before the
  // list is read or replaced.
  tessarin::gui::location_sharers::LocationSharersModel* location_sharers_;
  // The PushUnavailable handler writes this and push_blocked_ from one status; a new writer should
  // keep the pair in step.
  int push_status_ = 0;
  bool push_blocked_ = false;
  // The event handlers store one of four fixed words here, such as awaiting_validation; pages
  // compare against those exact spellings.
  QString push_validation_state_;
  QString push_validation_message_;

  // Internal state.
  std::set<tessarin_proto::events::SyncType> syncs_in_progress_;
  // Keyed by transfer id, so that several phase updates of one transfer count once, and the end of
  // one transfer does not hide another that still runs.
  std::set<std::string> active_transfers_;
  std::string pending_connect_jid_;
  std::optional<rt::Addr<Actor>> model_actor_;
  bool status_known_ = false;
  bool has_saved_account_ = false;
  bool content_hub_active_ = false;
  bool suspending_ = false;
  // Guards the error display: a failure that arrives when this is not InProgress is ignored.
  LoginFlow login_flow_ = LoginFlow::Idle;
  // Declared empty, so the constructor has to install the default source before the first network
  // update calls it.
  RouteSource route_source_;
};

// The controller's maps for QML.
QVariantMap map_from_simple(bool success, const QString& message);
// The level grades the line for the page; a failed sign-in is reported with level 1.
QVariantMap auth_progress_map(const QString& message, const QString& source, int level);

}  // namespace tessarin::gui::controller
