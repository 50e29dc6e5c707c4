/*
 * Turns calls from the QML pages into messages for the actors, and the actors' answers into
 * signals that carry maps. In between it keeps the session state the pages bind to: the login
 * flow, the saved-account flag and the first status together choose the page, while the connection
 * phase, the profile flag and the running syncs choose the syncing flag. reinit has to run first,
 * because messages for the model actor are dropped until it exists. Staging files and formatting
 * text involve no actor and give their result directly.
 */
#include "tessarin/gui/controller.hpp"

#include <filesystem>
#include <utility>

#include "base/log.hpp"
#include "tessarin/gui/attachment_save.hpp"
#include "tessarin/gui/content_export.hpp"
#include "tessarin/gui/controller/handlers.hpp"
#include "tessarin/gui/location_sharers.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin_app/commands/messages/analytics.hpp"
#include "tessarin_app/commands/messages/blocking.hpp"
#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/diagnostics.hpp"
#include "tessarin_app/commands/messages/groups.hpp"
#include "tessarin_app/commands/messages/own_location.hpp"
#include "tessarin_app/commands/messages/presence.hpp"
#include "tessarin_app/commands/messages/provider.hpp"
#include "tessarin_app/commands/messages/push.hpp"
#include "tessarin_app/commands/messages/read_markers.hpp"
#include "tessarin_app/commands/messages/roster.hpp"
#include "tessarin_app/commands/messages/settings.hpp"
#include "tessarin_app/commands/messages/statistics.hpp"
#include "tessarin_core/channel.hpp"
#include "tessarin_core/format.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/network/route.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui::controller {

namespace {

namespace msg = tessarin_app::commands::messages;
namespace network = tessarin_core::network;
using tessarin::actor::GuiCommand;
using tessarin::actor::GuiQuery;
using tessarin_proto::events::SyncType;

// The phases that the code below treats specially. Any other value is still stored and announced
// by apply_connection_phase.
constexpr int kPhaseConnecting = 1;
constexpr int kPhaseConnected = 2;
constexpr int kPhaseSuspended = 4;

std::string controller_text(const QString& text) {
  return text.toStdString();
}

// Empty when the text does not parse as the wanted type; the callers then return without posting a
// message.
template <class T>
std::optional<T> parse_controller_jid(const QString& text) {
  return tessarin_core::models::parse_jid<T>(controller_text(text));
}

// A state given by the platform decides the route, and without one the kernel's routes are
// consulted. It is called through route_source_, so the classification can be exchanged without
// touching the network methods.
network::RouteClassification classify_controller_route(std::optional<bool> platform_online) {
  return platform_online ? network::classify_platform_route(*platform_online)
                         : network::classify_kernel_route();
}

}  // namespace

// The shape for session calls, with "success" and "message". The file calls answer with "ok" and
// "error" instead, so a page cannot read both kinds alike.
QVariantMap map_from_simple(bool success, const QString& message) {
  return {{QStringLiteral("success"), success}, {QStringLiteral("message"), message}};
}

// Through emit_progress_line, level 1 marks errors and 0 all other lines.
QVariantMap auth_progress_map(const QString& message, const QString& source, int level) {
  return {{QStringLiteral("message"), message},
          {QStringLiteral("source"), source},
          {QStringLiteral("level"), level}};
}

// The sharers model gets this object as its parent, so Qt deletes it together with the controller.
TessarinController::TessarinController(QObject* parent)
    : tessarin::actor::ConnectedModel(parent),
      location_sharers_(new location_sharers::LocationSharersModel(this)),
      route_source_(&classify_controller_route) {}

TessarinController::~TessarinController() = default;

// ---- Connection to the actors ----

void TessarinController::reinit(const tessarin::actor::SharedActors& actors, rt::Executor gui) {
  // The model actor comes first, since the subscriptions are wired to it and the status request is
  // sent to it.
  model_actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
  tessarin::actor::wire_actor_subscriptions(*actors, *model_actor_);
  take_command_actor(actors);
  // The answer to this request runs update_session_status, which sets status_known_ and so ends
  // the splash page. It is posted before the controller is declared ready.
  model_actor_->do_send(GuiQuery<msg::RequestSessionStatus>{});
  set_ready(true);
}

// Drops the message without notice while there is no model actor. Methods that must answer or
// change state only when the message can be sent check model_actor_ themselves.
template <class M>
void TessarinController::post_to_actor(M message) {
  if (model_actor_) model_actor_->do_send(std::move(message));
}

// Looks the command actor up at each call and drops the message when there is none.
template <class M>
void TessarinController::post_to_command_actor(M message) {
  if (const auto& command = command_actor()) command->do_send(std::move(message));
}

// ---- Property writes from QML: always notify ----

void TessarinController::setLoggedIn(bool value) {
  // Emits even for an equal value, whereas the internal set_logged_in compares first. The same
  // difference runs through the other pairs of setters.
  logged_in_ = value;
  emit loggedInChanged();
}
void TessarinController::setPageMode(int value) {
  // Holds only until the next recompute_page_mode, which derives the page from the login state and
  // takes no account of this write.
  page_mode_ = value;
  emit pageModeChanged();
}
void TessarinController::setProfileReady(bool value) {
  // Stores and notifies only; set_profile_ready, used inside the controller, also re-evaluates the
  // syncing flag.
  profile_ready_ = value;
  emit profileReadyChanged();
}
void TessarinController::setAuthProgressMessage(const QString& value) {
  auth_progress_message_ = value;
  emit authProgressMessageChanged();
}
void TessarinController::setAuthError(bool value) {
  auth_error_ = value;
  emit authErrorChanged();
}
void TessarinController::setAuthErrorMessage(const QString& value) {
  auth_error_message_ = value;
  emit authErrorMessageChanged();
}
void TessarinController::setMucJoinsInProgress(bool value) {
  muc_joins_in_progress_ = value;
  emit mucJoinsInProgressChanged();
}
void TessarinController::setAmbientLocationRequesting(bool value) {
  ambient_location_requesting_ = value;
  emit ambientLocationRequestingChanged();
}
void TessarinController::setAmbientLocationError(const QString& value) {
  ambient_location_error_ = value;
  emit ambientLocationErrorChanged();
}
void TessarinController::setReconnectingFromSuspend(bool value) {
  reconnecting_from_suspend_ = value;
  emit reconnectingFromSuspendChanged();
}
void TessarinController::setConnectionResumed(bool value) {
  connection_resumed_ = value;
  emit connectionResumedChanged();
}
void TessarinController::setMigrationInProgress(bool value) {
  migration_in_progress_ = value;
  emit migrationInProgressChanged();
}
void TessarinController::setMigrationMessage(const QString& value) {
  migration_message_ = value;
  emit migrationMessageChanged();
}
void TessarinController::setInitialSyncing(bool value) {
  initial_syncing_ = value;
  emit initialSyncingChanged();
}
void TessarinController::setInitialSyncTotal(int value) {
  initial_sync_total_ = value;
  emit initialSyncTotalChanged();
}
void TessarinController::setInitialSyncCompleted(int value) {
  initial_sync_completed_ = value;
  emit initialSyncCompletedChanged();
}
void TessarinController::setCurrentAccount(const QString& value) {
  current_account_ = value;
  emit currentAccountChanged();
}
void TessarinController::setOwnJid(const QString& value) {
  own_jid_ = value;
  emit ownJidChanged();
}
void TessarinController::setOwnAvatar(const QString& value) {
  own_avatar_ = value;
  emit ownAvatarChanged();
}
void TessarinController::setNetworkStatus(int value) {
  network_status_ = value;
  emit networkStatusChanged();
}
void TessarinController::setConnectionPhase(int value) {
  // The internal counterpart is apply_connection_phase, which also handles a suspended phase, the
  // syncing flag and an old sign-in error.
  connection_phase_ = value;
  emit connectionPhaseChanged();
}
void TessarinController::setAccountPresent(bool value) {
  account_present_ = value;
  emit accountPresentChanged();
}
void TessarinController::setSelfAvailability(int value) {
  self_availability_ = value;
  emit selfPresenceChanged();
}
void TessarinController::setPushCleanupPending(bool value) {
  push_cleanup_pending_ = value;
  emit pushCleanupPendingChanged();
}
void TessarinController::setLiveLocationActive(bool value) {
  live_location_active_ = value;
  emit liveLocationActiveChanged();
}
void TessarinController::setJingleTransferActive(bool value) {
  jingle_transfer_active_ = value;
  emit jingleTransferActiveChanged();
}
QObject* TessarinController::locationSharers() const {
  return location_sharers_;
}
// The model is fixed at construction and refilled in place by replace_location_sharers, so a
// binding to the object stays valid for the controller's lifetime.
void TessarinController::setLocationSharers(QObject*) {
  base::log::warn(kControllerTarget, "locationSharers is read-only; the write was ignored");
}
void TessarinController::setPushStatus(int value) {
  push_status_ = value;
  emit pushStatusChanged();
}
void TessarinController::setPushBlocked(bool value) {
  push_blocked_ = value;
  emit pushBlockedChanged();
}
void TessarinController::setPushValidationState(const QString& value) {
  // State and message share one change signal, so writing both from QML notifies twice.
  // set_push_validation stores both and notifies once.
  push_validation_state_ = value;
  emit pushValidationChanged();
}
void TessarinController::setPushValidationMessage(const QString& value) {
  push_validation_message_ = value;
  emit pushValidationChanged();
}

// ---- The state machine ----

void TessarinController::recompute_page_mode() {
  // The splash page stays until the first session status is in. From then on a failed or running
  // login decides by itself, and only an idle flow looks at the saved account. A failed login
  // therefore shows the login page even when an account is saved.
  PageMode mode = PageMode::Splash;
  if (status_known_) {
    switch (login_flow_) {
      case LoginFlow::Failed:
        mode = PageMode::Login;
        break;
      case LoginFlow::InProgress:
        mode = PageMode::AuthProgress;
        break;
      case LoginFlow::Idle:
        mode = has_saved_account_ ? PageMode::Main : PageMode::Login;
        break;
    }
  }
  int value = static_cast<int>(mode);
  // Without a change there is no signal, so callers can recompute after each step of a transition.
  if (value == page_mode_) return;
  page_mode_ = value;
  emit pageModeChanged();
}

void TessarinController::set_has_saved_account(bool value) {
  has_saved_account_ = value;
  // account_present_ is the copy that QML sees and can write, so it is compared separately. The
  // page depends on has_saved_account_ alone.
  if (account_present_ != value) {
    account_present_ = value;
    emit accountPresentChanged();
  }
  recompute_page_mode();
}

void TessarinController::set_login_flow(LoginFlow flow) {
  login_flow_ = flow;
  recompute_page_mode();
}

void TessarinController::fail_login_flow() {
  set_login_flow(LoginFlow::Failed);
}

void TessarinController::emit_progress_line(const QString& message, int level) {
  emit authProgress(auth_progress_map(message, QStringLiteral("tessarin"), level));
}

// Applies one status in an order that matters: identity first, then the saved-account flag, then
// the page, and last the error, which can withdraw the saved account again. The sessionStatus
// signal goes out at the end, when the properties already agree with it. Returns whether the
// session is logged in.
bool TessarinController::update_session_status(
    const tessarin_core::controller::SessionStatus& status) {
  set_logged_in(status.logged_in);
  QString account = QString::fromStdString(status.account);
  // Address and avatar are filled only while they are empty, so a later status does not replace
  // values already known. The account serves as the own address until then.
  if (own_jid_.isEmpty() && !account.isEmpty()) set_own_jid(account);
  if (own_avatar_.isEmpty() && !status.avatar_url.empty()) {
    set_own_avatar(QString::fromStdString(
        tessarin_data::db::avatar_normalization::preferred_avatar_url(status.avatar_url)));
  }
  if (!account.isEmpty()) set_current_account(account);
  // A session that is being restored counts as a saved account, so an idle flow shows the main
  // page before the restore has finished.
  set_has_saved_account(status.logged_in || status.restoring);
  // Set after the saved-account flag, so the first page chosen is already the right one. For a
  // logged-in status the page goes from splash straight to main, without showing the login page in
  // between.
  if (!status_known_) {
    status_known_ = true;
    recompute_page_mode();
  }
  QString message = QString::fromStdString(status.message);
  // Overrides the flag set above, so an idle flow falls back to the login page. A status with
  // neither an error nor a login leaves an earlier error standing.
  if (status.auth_error) {
    set_has_saved_account(false);
    set_auth_error(message);
  } else if (status.logged_in) {
    clear_auth_error();
  }
  if (!message.isEmpty()) emit_progress_line(message, status.auth_error ? 1 : 0);
  emit sessionStatus({{QStringLiteral("loggedIn"), status.logged_in},
                      {QStringLiteral("restoring"), status.restoring},
                      {QStringLiteral("qrImagePath"), QString::fromStdString(status.qr_image_path)},
                      {QStringLiteral("message"), message}});
  return status.logged_in;
}

// Success means only that the request was accepted. The flow stays in progress until
// emit_connection_changed reports a bound session and sets it to idle.
bool TessarinController::update_connect_profile_result(
    const tessarin_core::controller::SimpleResponse& answer) {
  if (answer.success) {
    emit_progress_line(QStringLiteral("XMPP login request accepted"), 0);
    emit connectXmppProfileFinished(map_from_simple(true, QString()));
    return true;
  }
  QString text = QString::fromStdString(answer.message);
  // A refusal without a text changes neither the flow nor the error; the finished signal with an
  // empty message is then the only notice.
  if (!text.isEmpty()) {
    fail_login_flow();
    set_auth_error(text);
    emit_progress_line(text, 1);
  }
  emit connectXmppProfileFinished(map_from_simple(false, text));
  return false;
}

void TessarinController::update_auth_progress(
    const std::vector<tessarin_core::models::AuthProgressEvent>& events) {
  for (const auto& event : events) {
    // Trimming serves the test only. An event with any visible text is passed on as it came.
    if (QString::fromStdString(event.message).trimmed().isEmpty()) continue;
    emit authProgress(tessarin_core::qvariant::to_map(event));
  }
}

void TessarinController::set_auth_error(const QString& text) {
  auth_error_message_ = text;
  emit authErrorMessageChanged();
  // The error also takes the place of the progress message, but an empty text leaves the last
  // progress line standing.
  if (!text.isEmpty()) {
    auth_progress_message_ = text;
    emit authProgressMessageChanged();
  }
  // The flag is raised after the texts, so a handler of authErrorChanged already reads the new
  // message.
  if (!auth_error_) {
    auth_error_ = true;
    emit authErrorChanged();
  }
}

void TessarinController::clear_auth_error() {
  // The message signal is emitted even when there was no error, while the flag's signal needs a
  // real change. The progress message keeps its text.
  auth_error_message_.clear();
  emit authErrorMessageChanged();
  if (auth_error_) {
    auth_error_ = false;
    emit authErrorChanged();
  }
}

void TessarinController::set_current_account(const QString& jid) {
  if (current_account_ == jid) return;
  current_account_ = jid;
  emit currentAccountChanged();
}

void TessarinController::clear_current_account() {
  // Were the pending address kept, connectCurrent would take a later request for the same account
  // for one already under way and send nothing.
  pending_connect_jid_.clear();
  set_current_account(QString());
}

void TessarinController::set_own_jid(const QString& jid) {
  if (own_jid_ == jid) return;
  own_jid_ = jid;
  emit ownJidChanged();
}

void TessarinController::set_own_avatar(const QString& url) {
  if (own_avatar_ == url) return;
  own_avatar_ = url;
  emit ownAvatarChanged();
}

void TessarinController::set_logged_in(bool value) {
  if (logged_in_ == value) return;
  logged_in_ = value;
  emit loggedInChanged();
}

void TessarinController::apply_connection_phase(int phase) {
  if (connection_phase_ != phase) {
    connection_phase_ = phase;
    emit connectionPhaseChanged();
  }
  // Marks that a reconnect is owed. It is cleared once a connection is bound or on logout, and
  // until then it permits a reconnect even if suspend cycling is switched off.
  if (phase == kPhaseSuspended && !reconnecting_from_suspend_) {
    reconnecting_from_suspend_ = true;
    emit reconnectingFromSuspendChanged();
  }
  // Runs for a repeated phase as well; update_sync_status itself emits only on a change.
  update_sync_status();
  // A new attempt makes the error of the last one obsolete. Other phases, the suspended one among
  // them, leave it visible.
  if (phase == kPhaseConnecting || phase == kPhaseConnected) clear_auth_error();
}

void TessarinController::emit_connection_changed(bool online, bool bound, bool lost) {
  // Being online is not enough, the session must be bound too. A report that is online but
  // unbound, and not lost, changes nothing.
  if (online && bound) {
    // The account flag is set before the flow goes idle. In the other order a first login would
    // show the login page for a moment, since an idle flow without a saved account leads there.
    set_has_saved_account(true);
    set_login_flow(LoginFlow::Idle);
    if (reconnecting_from_suspend_) {
      reconnecting_from_suspend_ = false;
      emit reconnectingFromSuspendChanged();
    }
    set_logged_in(true);
    clear_auth_error();
  } else if (lost) {
    // Clearing the pending address lets connectCurrent send a fresh request for the same account.
    // The saved-account flag is left alone, so an outage does not send the user from the main page
    // to the login page.
    pending_connect_jid_.clear();
    set_logged_in(false);
    if (profile_ready_) {
      profile_ready_ = false;
      update_sync_status();
      emit profileReadyChanged();
    }
  }
}

void TessarinController::set_profile_ready(bool ready) {
  if (profile_ready_ == ready) return;
  profile_ready_ = ready;
  // Re-evaluated before the signal, so a handler of profileReadyChanged reads a syncing flag that
  // fits the new value.
  update_sync_status();
  emit profileReadyChanged();
}

void TessarinController::logout_transition() {
  clear_current_account();
  set_logged_in(false);
  // The flow has to be idle for the account flag to decide the page. With the flag cleared below,
  // the result is the login page, whereas a flow in progress would hold the progress page.
  set_login_flow(LoginFlow::Idle);
  if (reconnecting_from_suspend_) {
    reconnecting_from_suspend_ = false;
    emit reconnectingFromSuspendChanged();
  }
  set_has_saved_account(false);
  if (profile_ready_) {
    profile_ready_ = false;
    update_sync_status();
    emit profileReadyChanged();
  }
}

void TessarinController::note_sync_started(SyncType kind) {
  // A sync that starts when none is running opens a new batch. If two kinds start and finish, the
  // counters end at 2 of 2 and stay there; a third kind starting after that resets them and gives
  // 0 of 1.
  if (syncs_in_progress_.empty()) {
    initial_sync_total_ = 0;
    initial_sync_completed_ = 0;
    emit initialSyncTotalChanged();
    emit initialSyncCompletedChanged();
  }
  // insert reports false for a kind that is already running, so a repeated start is not counted
  // twice.
  if (syncs_in_progress_.insert(kind).second) {
    ++initial_sync_total_;
    emit initialSyncTotalChanged();
  }
  update_sync_status();
}

void TessarinController::note_sync_finished(SyncType kind) {
  // A finish without a matching start is not counted, so these two methods cannot push the
  // completed count above the total.
  if (syncs_in_progress_.erase(kind) > 0) {
    ++initial_sync_completed_;
    emit initialSyncCompletedChanged();
  }
  update_sync_status();
}

void TessarinController::clear_syncs() {
  // The total is tested as well as the set, because a finished batch leaves the set empty but its
  // counters standing. With nothing to clear, no signal goes out.
  if (!syncs_in_progress_.empty() || initial_sync_total_ != 0) {
    syncs_in_progress_.clear();
    initial_sync_total_ = 0;
    initial_sync_completed_ = 0;
    emit initialSyncTotalChanged();
    emit initialSyncCompletedChanged();
  }
  update_sync_status();
}

void TessarinController::update_sync_status() {
  // Only two things count as syncing: a connected session whose profile is not ready, and a
  // running MAM catch-up. The other kinds of sync move the counters without touching this flag.
  bool syncing = (connection_phase_ == kPhaseConnected && !profile_ready_) ||
                 syncs_in_progress_.contains(SyncType::MamCatchup);
  if (syncing == initial_syncing_) return;
  initial_syncing_ = syncing;
  emit initialSyncingChanged();
}

// Stores the new kind for the whole application through network::set and returns the kinds before
// and after it. With notify false no message is posted, so that the caller can choose the message
// itself.
std::pair<network::NetworkKind, network::NetworkKind> TessarinController::apply_network_state(
    const network::RouteClassification& route, bool notify) {
  base::log::info(kControllerTarget, "network route: interface={} wifi={} kind={}",
                  route.interface.value_or("none"), route.wifi, network::to_string(route.kind));
  network::NetworkKind previous = network::current();
  network::set(route.kind);
  network::NetworkKind now = network::current();
  int value = static_cast<int>(now);
  if (network_status_ != value) {
    network_status_ = value;
    emit networkStatusChanged();
  }
  // Posted even when both kinds are equal; the receiver gets the pair and can compare.
  if (notify) post_to_command_actor(msg::NetworkStateChanged{.kind = now, .previous = previous});
  return {previous, now};
}

void TessarinController::update_network_state(std::optional<bool> platform_online) {
  // Events during a suspend are dropped and not queued. Nothing is lost by that, as
  // resume_from_suspend classifies the route anew.
  if (suspending_) {
    base::log::debug(kControllerTarget, "ignoring network event while suspending XMPP connection");
    return;
  }
  apply_network_state(route_source_(platform_online), true);
}

void TessarinController::resume_from_suspend(std::optional<bool> platform_online) {
  if (guarded()) return;
  // Kept before the flag is cleared below, because it decides which message goes out.
  bool was_suspending = suspending_;
  auto [previous, now] = apply_network_state(route_source_(platform_online), false);
  suspending_ = false;
  // After a suspend the model actor is asked to reconnect, and that message carries the network
  // kind. Without a suspend, the command actor gets an ordinary network change, which
  // apply_network_state was told not to send. At most one of the two is posted.
  if (was_suspending) {
    if ((tessarin_core::settings::suspend_cycling_enabled() || reconnecting_from_suspend_) &&
        model_actor_) {
      base::log::info(kControllerTarget, "suspend resume requested (network={})",
                      network::to_string(now));
      model_actor_->do_send(msg::SuspendReconnectRequested{.kind = now});
    }
  } else {
    post_to_command_actor(msg::NetworkStateChanged{.kind = now, .previous = previous});
  }
}

void TessarinController::set_migration(bool in_progress, const QString& message) {
  // Both fields are stored before either signal, so a handler of the first one already reads the
  // matching message.
  migration_in_progress_ = in_progress;
  migration_message_ = message;
  emit migrationInProgressChanged();
  emit migrationMessageChanged();
}

void TessarinController::set_ambient_location_requesting(bool flag) {
  if (ambient_location_requesting_ == flag) return;
  ambient_location_requesting_ = flag;
  emit ambientLocationRequestingChanged();
}

void TessarinController::set_ambient_location_error(const QString& text) {
  if (ambient_location_error_ == text) return;
  ambient_location_error_ = text;
  emit ambientLocationErrorChanged();
}

void TessarinController::set_muc_joins_in_progress(bool flag) {
  if (muc_joins_in_progress_ == flag) return;
  muc_joins_in_progress_ = flag;
  emit mucJoinsInProgressChanged();
}

void TessarinController::set_connection_resumed(bool flag) {
  if (connection_resumed_ == flag) return;
  connection_resumed_ = flag;
  emit connectionResumedChanged();
}

void TessarinController::set_self_availability(int value) {
  if (self_availability_ == value) return;
  self_availability_ = value;
  emit selfPresenceChanged();
}

void TessarinController::note_transfer_phase(const std::string& id, std::string_view phase) {
  // These three phases keep a transfer active, and any other text ends it. Keeping the ids makes
  // parallel transfers independent: with two running, the end of one leaves the flag set, and only
  // the end of the second clears it. suspendDisconnect reads that flag.
  if (phase == "offered" || phase == "negotiating" || phase == "transferring") {
    active_transfers_.insert(id);
  } else {
    active_transfers_.erase(id);
  }
  bool active = !active_transfers_.empty();
  if (jingle_transfer_active_ == active) return;
  jingle_transfer_active_ = active;
  emit jingleTransferActiveChanged();
}

void TessarinController::set_push_validation(const QString& state, const QString& message) {
  push_validation_state_ = state;
  push_validation_message_ = message;
  emit pushValidationChanged();
}

void TessarinController::clear_transfers() {
  // The ids go even when the flag is already down, so that no old transfer can keep a later one's
  // flag raised.
  active_transfers_.clear();
  if (!jingle_transfer_active_) return;
  jingle_transfer_active_ = false;
  emit jingleTransferActiveChanged();
}

// ---- Answers ----

void TessarinController::answered(std::type_identity<msg::RequestSessionStatus>,
                                  tessarin_core::controller::SessionStatus status) {
  // The tag argument carries no data; it selects the overload by the query that was asked. The
  // returned login state is not needed here.
  update_session_status(status);
}

void TessarinController::answered(std::type_identity<msg::RequestBlockList>,
                                  std::vector<xmpp::BareJid> jids) {
  // The plain list is wrapped in a payload type for to_map, so the page receives a map as it does
  // for the other answers.
  emit blockListLoaded(
      tessarin_core::qvariant::to_map(tessarin_core::models::BlockListPayload{std::move(jids)}));
}

void TessarinController::answered(std::type_identity<msg::RequestContactStatus>,
                                  tessarin_core::models::ContactStatusPayload payload) {
  emit contactStatusLoaded(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestCachedStickers>,
                                  tessarin_core::models::CachedStickersPayload payload) {
  emit cachedStickersLoaded(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::FollowChannelRequested>,
                                  tessarin_core::models::FollowChannelPayload payload) {
  emit followChannelFinished(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestChannelBrowse>,
                                  tessarin_core::models::ChannelBrowsePayload payload) {
  emit channelBrowseFinished(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestChannelNodeAvatar>,
                                  tessarin_core::models::ChannelNodeAvatarPayload payload) {
  emit channelNodeAvatarReady(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestContactHasBlog>,
                                  tessarin_core::models::ContactBlogPayload payload) {
  emit contactBlogChecked(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestRoomActivity>,
                                  tessarin_core::models::RoomActivityPayload payload) {
  emit roomActivityLoaded(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestContactLocation>,
                                  tessarin_core::models::ContactLocationPayload payload) {
  emit contactLocationLoaded(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestLocationAudience>,
                                  tessarin_core::models::LocationAudiencePayload payload) {
  emit locationAudienceLoaded(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestProviderInfo>,
                                  tessarin_core::models::ProviderInfoPayload payload) {
  emit providerInfoLoaded(tessarin_core::qvariant::to_map(payload));
}

void TessarinController::answered(std::type_identity<msg::RequestServerInfo>,
                                  tessarin_core::models::ServerInfoSummary summary) {
  emit serverInfoUpdated(tessarin_core::qvariant::to_map(summary));
}

// ---- Session, sign-in and registration ----

QVariantMap TessarinController::getSessionStatus() {
  if (guarded()) return {};
  // The empty map returned below is no status. The result arrives later through the sessionStatus
  // signal.
  post_to_actor(GuiQuery<msg::RequestSessionStatus>{});
  return {};
}

QVariantMap TessarinController::connectCurrent() {
  if (guarded()) return {};
  std::string jid = controller_text(current_account_);
  if (jid.empty()) return map_from_simple(false, QStringLiteral("no current account"));
  // A request for this address is already out, so success is reported without a second one. The
  // mark is lifted by a lost connection, a logout or the choice of another account.
  if (jid == pending_connect_jid_) return map_from_simple(true, QString());
  // Tested before any state changes. Otherwise the address would be marked as pending with nothing
  // sent, and the next call would stop at the check above.
  if (!model_actor_) return {};
  pending_connect_jid_ = jid;
  set_login_flow(LoginFlow::Idle);
  set_has_saved_account(true);
  base::log::info(kControllerTarget, "initial account connect requested for {}", jid);
  model_actor_->do_send(msg::ConnectAccountRequested{.jid = jid, .unused = jid});
  return map_from_simple(true, QString());
}

QVariantMap TessarinController::connectXmppProfile(const QString& jid, const QString& password) {
  if (guarded() || !model_actor_) return {};
  // Shows the progress page once the first status is known. A refusal with a text moves the flow
  // to failed, and a bound connection moves it to idle.
  set_login_flow(LoginFlow::InProgress);
  pending_connect_jid_.clear();
  set_current_account(jid);
  model_actor_->do_send(msg::ConnectXmppProfileRequested{.jid = controller_text(jid),
                                                         .password = controller_text(password)});
  return {};
}

QVariantMap TessarinController::connectAccount(const QString& profile, const QString& jid) {
  if (guarded()) return {};
  // The profile wins when both are given, and the address is only a fallback. No message is sent
  // here: with the pending mark cleared, it is a later connectCurrent that asks for the
  // connection.
  QString account = profile.isEmpty() ? jid : profile;
  pending_connect_jid_.clear();
  set_login_flow(LoginFlow::Idle);
  set_current_account(account);
  set_has_saved_account(true);
  return map_from_simple(true, QString());
}

QVariantMap TessarinController::switchAccount(const QString& profile) {
  if (guarded() || !model_actor_) return {};
  // The old address goes at once and the new one is not filled in here. The current account stays
  // empty until a session status or another call names it.
  clear_current_account();
  set_login_flow(LoginFlow::InProgress);
  model_actor_->do_send(msg::SwitchAccountRequested{.jid = controller_text(profile)});
  return map_from_simple(true, QString());
}

QVariantMap TessarinController::forgetSavedProfile() {
  if (guarded() || !model_actor_) return {};
  // The success returned means that the request was posted. The page and the account flag do not
  // change here.
  model_actor_->do_send(msg::ForgetSavedProfileRequested{});
  return map_from_simple(true, QString());
}

QVariantMap TessarinController::logout() {
  if (guarded() || !model_actor_) return {};
  // The request is posted first and the local state is reset without waiting for an answer, so the
  // login page appears at once.
  model_actor_->do_send(msg::LogoutRequested{});
  logout_transition();
  return {};
}

void TessarinController::startRegistration(const QString& server) {
  if (guarded()) return;
  post_to_command_actor(msg::RequestRegistrationForm{.server = controller_text(server)});
}

void TessarinController::submitRegistration(const QVariantMap& fields) {
  if (guarded()) return;
  msg::SubmitRegistrationForm form;
  // A QVariantMap is ordered by key, so the fields are sent in that order and not in the order of
  // the form. Going through a byte array turns values that are not strings, such as numbers, into
  // text as well.
  for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
    form.fields.emplace_back(controller_text(it.key()),
                             QString::fromUtf8(it.value().toByteArray()).toStdString());
  }
  post_to_command_actor(std::move(form));
}

void TessarinController::cancelRegistration() {
  if (guarded()) return;
  post_to_command_actor(msg::CancelRegistration{});
}

void TessarinController::setOwnLanguage(const QString& lang) {
  if (guarded() || lang.isEmpty()) return;
  post_to_actor(SetOwnLanguageRequested{.language = controller_text(lang)});
}

// ---- Presence, contacts, rooms and blocking ----

void TessarinController::sendPresence(bool available) {
  if (guarded()) return;
  // A message wrapped in GuiCommand has no answered overload here, in contrast to one wrapped in
  // GuiQuery, so the caller should not wait for a result.
  post_to_actor(GuiCommand<msg::SendPresenceRequested>{{.available = available}});
}

void TessarinController::setClientActive(bool active) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::SetClientActiveRequested>{{.active = active}});
}

void TessarinController::requestSelfPresence() {
  if (guarded()) return;
  post_to_actor(msg::RequestSelfPresence{});
}

void TessarinController::setSelfPresence(int availability, const QString& status) {
  if (guarded() || !model_actor_) return;
  // Numbers from 1 to 3 pass unchanged and anything else is sent as 0, so 7 becomes 0 before the
  // cast to the enumeration.
  int sent = (availability >= 1 && availability <= 3) ? availability : 0;
  post_to_actor(GuiCommand<msg::SetSelfPresenceRequested>{
      {.availability = static_cast<tessarin_core::enums::Availability>(sent),
       .status = controller_text(status)}});
  set_self_availability(availability);
}

void TessarinController::sendAttention(const QString& chatId) {
  if (guarded()) return;
  auto chat = parse_controller_jid<tessarin_core::models::ChatId>(chatId);
  if (!chat) return;
  // Sends the text of the parsed address and not the text that the page passed in.
  post_to_actor(GuiCommand<msg::SendAttentionRequested>{{.chat = chat->str()}});
}

void TessarinController::approveSubscription(const QString& jid, bool reciprocate) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::ApproveSubscriptionRequested>{
      {.jid = controller_text(jid), .subscribe_back = reciprocate}});
}

void TessarinController::declineSubscription(const QString& jid) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::DeclineSubscriptionRequested>{{.jid = controller_text(jid)}});
}

void TessarinController::requestPendingSubscriptions() {
  if (guarded()) return;
  post_to_actor(msg::RequestPendingSubscriptions{});
}

void TessarinController::joinMuc(const QString& chat_id) {
  if (guarded()) return;
  auto room = parse_controller_jid<tessarin_core::models::ChatId>(chat_id);
  if (!room) return;
  post_to_actor(GuiCommand<msg::JoinMucRequested>{{.room = std::move(*room)}});
}

void TessarinController::disconnectMuc(const QString& chat_id) {
  if (guarded()) return;
  // The parse comes before the message because the room travels as a typed id; a text that is no
  // chat id ends the call without a notice to the page.
  auto room = parse_controller_jid<tessarin_core::models::ChatId>(chat_id);
  if (!room) return;
  post_to_actor(GuiCommand<msg::DisconnectMucRequested>{{.room = std::move(*room)}});
}

void TessarinController::leaveChat(const QString& chat_id, bool is_group) {
  if (guarded()) return;
  auto chat = parse_controller_jid<tessarin_core::models::ChatId>(chat_id);
  if (!chat) return;
  post_to_actor(
      GuiCommand<msg::LeaveChatRequested>{{.chat_id = std::move(*chat), .is_group = is_group}});
}

void TessarinController::removeBookmark(const QString& room_jid) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::RemoveBookmarkRequested>{{.room = controller_text(room_jid)}});
}

void TessarinController::addContact(const QString& jid, const QString& name) {
  if (guarded()) return;
  // This call needs a bare address that parses and otherwise does nothing. addRosterContact passes
  // its texts on as they are.
  auto bare = parse_controller_jid<xmpp::BareJid>(jid);
  if (!bare) return;
  post_to_actor(GuiCommand<msg::SubscribePresenceRequested>{
      {.jid = std::move(*bare), .nick = controller_text(name)}});
}

void TessarinController::addRosterContact(const QString& jid, const QString& name,
                                          const QString& group) {
  if (guarded()) return;
  post_to_actor(msg::AddRosterContactRequested{
      .jid = controller_text(jid), .name = controller_text(name), .group = controller_text(group)});
}

void TessarinController::subscribePresenceFromUri(const QString& jid, const QString& name) {
  if (guarded()) return;
  post_to_actor(msg::SubscribePresenceFromUriRequested{.jid = controller_text(jid),
                                                       .nick = controller_text(name)});
}

void TessarinController::unsubscribePresence(const QString& jid) {
  if (guarded()) return;
  post_to_actor(msg::UnsubscribePresenceRequested{.jid = controller_text(jid)});
}

void TessarinController::removeRosterContact(const QString& jid) {
  if (guarded()) return;
  post_to_actor(msg::RemoveRosterContactRequested{.jid = controller_text(jid)});
}

void TessarinController::classifyEntity(const QString& jid) {
  if (guarded()) return;
  // The page still gets its answer when no actor can give one, with all flags false, instead of
  // waiting for a signal that would not come.
  if (!model_actor_) {
    emit entityClassified(jid, false, false, false);
    return;
  }
  post_to_actor(msg::ClassifyEntityRequested{.jid = controller_text(jid)});
}

void TessarinController::removeContact(const QString& jid) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::RemoveContactRequested>{{.jid = controller_text(jid)}});
}

void TessarinController::setContactName(const QString& jid, const QString& name) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::SetContactNameRequested>{
      {.jid = controller_text(jid), .name = controller_text(name)}});
}

void TessarinController::blockContact(const QString& jid) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::BlockContactRequested>{{.jid = controller_text(jid)}});
}

void TessarinController::unblockContact(const QString& jid) {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::UnblockContactRequested>{{.jid = controller_text(jid)}});
}

void TessarinController::getBlockList() {
  if (guarded()) return;
  post_to_actor(GuiQuery<msg::RequestBlockList>{});
}

void TessarinController::requestContactStatus(const QString& jid) {
  if (guarded()) return;
  auto contact = parse_controller_jid<xmpp::BareJid>(jid);
  if (!contact) return;
  // The stored status first, then the one refreshed from the server when it is stale.
  post_to_actor(GuiQuery<msg::RequestContactStatus>{{.contact = *contact, .refresh = false}});
  // Both answers arrive through contactStatusLoaded, so a page must be ready to receive that
  // signal twice for one request.
  post_to_actor(GuiQuery<msg::RequestContactStatus>{{.contact = *contact, .refresh = true}});
}

// ---- Locations ----

void TessarinController::publishAmbientLocation(double latitude, double longitude, bool force) {
  if (guarded()) return;
  post_command(msg::PublishAmbientLocationRequested{
      .latitude = latitude, .longitude = longitude, .force = force});
}

void TessarinController::publishLiveLocationFix(double latitude, double longitude) {
  if (guarded()) return;
  post_command(msg::PublishLiveLocationFixRequested{.latitude = latitude, .longitude = longitude});
}

void TessarinController::stopAmbientLocation() {
  if (guarded()) return;
  post_command(msg::StopAmbientLocationRequested{});
}

void TessarinController::applyLocationAudience() {
  if (guarded()) return;
  post_command(msg::ApplyLocationAudienceRequested{});
}

void TessarinController::retryAmbientLocationFix() {
  if (guarded()) return;
  // The error is cleared and the request marked as running before the signal, so its handlers
  // already see the new state. The outcome comes back through reportAmbientLocationFix.
  set_ambient_location_error(QString());
  set_ambient_location_requesting(true);
  emit ambientLocationRetryRequested();
}

void TessarinController::reportAmbientLocationFix(bool requesting, const QString& error) {
  // Touches local properties only, so it needs no actor. An empty error clears the previous one.
  set_ambient_location_requesting(requesting);
  set_ambient_location_error(error);
}

namespace {

// The list's non-empty entries as texts.
std::vector<std::string> recipient_texts(const QStringList& jids) {
  std::vector<std::string> texts;
  for (const QString& jid : jids) {
    if (!jid.isEmpty()) texts.push_back(controller_text(jid));
  }
  return texts;
}

}  // namespace

void TessarinController::addLocationRecipients(const QStringList& jids) {
  if (guarded()) return;
  std::vector<std::string> texts = recipient_texts(jids);
  // A list that holds only empty entries counts as empty, and no message is posted for it.
  if (texts.empty()) return;
  post_command(msg::AddLocationRecipientsRequested{.jids = std::move(texts)});
}

void TessarinController::removeLocationRecipients(const QStringList& jids) {
  if (guarded()) return;
  std::vector<std::string> texts = recipient_texts(jids);
  if (texts.empty()) return;
  post_command(msg::RemoveLocationRecipientsRequested{.jids = std::move(texts)});
}

void TessarinController::requestLocationRecipients() {
  if (guarded()) return;
  post_to_actor(msg::RequestLocationRecipients{});
}

void TessarinController::requestPublishedLocation() {
  if (guarded()) return;
  post_to_actor(msg::RequestPublishedLocation{});
}

void TessarinController::refreshLocationAudience() {
  if (guarded()) return;
  post_to_actor(GuiQuery<msg::RequestLocationAudience>{});
}

void TessarinController::requestContactLocation(const QString& jid) {
  if (guarded()) return;
  auto contact = parse_controller_jid<xmpp::BareJid>(jid);
  if (!contact) return;
  post_to_actor(GuiQuery<msg::RequestContactLocation>{{.jid = std::move(*contact)}});
}

void TessarinController::requestContactLocations() {
  if (guarded()) return;
  post_to_actor(msg::RequestContactLocations{});
}

void TessarinController::replace_location_sharers(
    const std::vector<tessarin_core::models::ContactMapRow>& rows) {
  // The complete list is rebuilt from the rows, so a contact that is missing from them disappears
  // from the map. Photos take the same avatar conversion as the user's own picture.
  std::vector<location_sharers::LocationSharerItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    items.push_back({.updated_at = row.updated_at,
                     .latitude = row.latitude,
                     .longitude = row.longitude,
                     .jid = QString::fromStdString(row.jid),
                     .display_name = QString::fromStdString(row.display_name),
                     .photo = QString::fromStdString(
                         tessarin_data::db::avatar_normalization::preferred_avatar_url(row.photo)),
                     .label = QString::fromStdString(row.label),
                     .encrypted = row.encrypted});
  }
  location_sharers_->reset(std::move(items));
  // The model object is the same as before; the signal makes QML evaluate the bindings on the
  // property again.
  emit locationSharersChanged();
}

// ---- Network, suspend and content hub ----

void TessarinController::updateNetworkState(bool online) {
  // The bool becomes an optional that holds a value, so false means offline. Only the kernel
  // variant below passes an empty one, meaning that the platform has said nothing.
  update_network_state(online);
}

void TessarinController::updateKernelNetworkState() {
  update_network_state(std::nullopt);
}

void TessarinController::resumeFromSuspendWithNetworkState(bool online) {
  resume_from_suspend(online);
}

void TessarinController::resumeFromSuspendWithKernelNetworkState() {
  resume_from_suspend(std::nullopt);
}

void TessarinController::beginSuspendIntent() {
  if (guarded()) return;
  // Raises the flag ahead of the disconnect, so network events are already ignored while the
  // application is on its way into suspend. suspendReconnect and resume_from_suspend lower it
  // again.
  suspending_ = true;
}

void TessarinController::suspendDisconnect() {
  if (guarded()) return;
  // The first reason that applies is the one logged. Skipping leaves suspending_ as it was, so a
  // flag raised by beginSuspendIntent stays up until the resume.
  std::string_view skip;
  // A connect still under way is worth detaching too, although no one is logged in yet.
  if (!logged_in_ && connection_phase_ != kPhaseConnecting) {
    skip = "suspend skipped: no session and no connect under way";
  } else if (content_hub_active_) {
    skip = "suspend skipped: content-hub active";
  } else if (jingle_transfer_active_) {
    skip = "suspend skipped: Jingle transfer active";
  } else if (live_location_active_) {
    skip = "suspend skipped: live location active";
  } else if (!tessarin_core::settings::suspend_cycling_enabled()) {
    skip = "suspend skipped: nothing covers detached session";
  } else if (tessarin_core::settings::running_unsuspended_in_background()) {
    skip = "suspend skipped: running unsuspended in background";
  }
  if (!skip.empty()) {
    base::log::info(kControllerTarget, "{}", skip);
    return;
  }
  if (!model_actor_) return;
  // Raised here as well, because the disconnect can be requested without beginSuspendIntent.
  // Network events that follow the detach are then ignored.
  suspending_ = true;
  // The one wait on the GUI thread, at most 2 s: the session writes its stream-management
  // state before the detach.
  if (auto* registry = qobject_cast<ActorRegistry*>(this->registry())) {
    registry->flush_sm_on_suspend();
  }
  model_actor_->do_send(msg::SuspendDisconnectRequested{});
}

void TessarinController::suspendReconnect() {
  if (guarded()) return;
  bool was_logged_in = logged_in_;
  suspending_ = false;
  // Unlike resume_from_suspend, this demands a session that still counts as logged in, and it
  // reuses the last known network kind without classifying the route again.
  if (was_logged_in &&
      (tessarin_core::settings::suspend_cycling_enabled() || reconnecting_from_suspend_)) {
    post_to_actor(msg::SuspendReconnectRequested{.kind = network::current()});
  }
}

void TessarinController::updateContentHubActive(bool active) {
  // Stored even when no command actor can be told, because suspendDisconnect reads it to keep the
  // connection up while the content hub is in use.
  content_hub_active_ = active;
  post_to_command_actor(msg::ContentHubActiveChanged{.active = active});
}

// ---- Chats, notifications, push, channels and server ----

void TessarinController::refreshChatsFromDb() {
  if (guarded()) return;
  // Tested here so that the dropped request leaves a line in the log. In that case
  // chatsRefreshedFromPush is not emitted either.
  if (!command_actor()) {
    base::log::warn(kControllerTarget,
                    "chat list refresh requested before the command actor was wired");
    return;
  }
  base::log::info(kControllerTarget, "chat list refresh requested by the push helper");
  post_command(msg::RefreshChatListFromDb{});
  // Tells that the refresh was requested; the list itself is reloaded after this, by the receiver
  // of the command.
  emit chatsRefreshedFromPush();
}

void TessarinController::replyFromNotification(const QString& chat_id,
                                               const QString& quoted_message_id,
                                               const QString& text) {
  if (guarded()) return;
  auto chat = parse_controller_jid<tessarin_core::models::ChatId>(chat_id);
  if (!chat) return;
  // The chat travels as a parsed id, while the quoted message's id is passed on as plain text and
  // is not checked here.
  post_command(msg::NotificationReplyRequested{.chat_id = std::move(*chat),
                                               .message_id = controller_text(quoted_message_id),
                                               .text = controller_text(text)});
}

void TessarinController::markChatReadFromNotification(const QString& chat_id) {
  if (guarded()) return;
  auto chat = parse_controller_jid<tessarin_core::models::ChatId>(chat_id);
  if (!chat) return;
  post_command(msg::NotificationMarkRead{.chat_id = std::move(*chat)});
}

QVariantMap TessarinController::getCachedStickers() {
  if (guarded()) return {};
  // The map returned is empty in every case, and the stickers arrive with cachedStickersLoaded.
  post_to_actor(GuiQuery<msg::RequestCachedStickers>{});
  return {};
}

void TessarinController::registerPushToken(const QString& token) {
  if (guarded() || !command_actor()) return;
  // An empty token stops here, with a line in the log, and does not reach the registration.
  if (token.isEmpty()) {
    base::log::warn(kControllerTarget, "Received empty push token; skipping registration");
    return;
  }
  post_command(msg::RegisterPushTokenRequested{.token = controller_text(token)});
}

void TessarinController::setPushNotificationsEnabled(bool enabled) {
  if (guarded()) return;
  post_command(msg::SetPushNotificationsEnabledRequested{.enabled = enabled});
}

QVariantMap TessarinController::requestProviderInfo() {
  if (guarded()) return {};
  // As with the stickers, the returned map is empty and the answer comes by signal, here
  // providerInfoLoaded.
  post_to_actor(GuiQuery<msg::RequestProviderInfo>{});
  return {};
}

void TessarinController::refreshServerInfo() {
  if (guarded()) return;
  post_to_actor(GuiQuery<msg::RequestServerInfo>{});
}

void TessarinController::followChannel(const QString& service_jid, const QString& node) {
  if (guarded()) return;
  // Following is a query, because its outcome returns to the page as followChannelFinished.
  // unfollowChannel posts a command and gets no answer of that kind.
  post_to_actor(GuiQuery<msg::FollowChannelRequested>{
      {.service = controller_text(service_jid), .node = controller_text(node)}});
}

void TessarinController::unfollowChannel(const QString& channel_id) {
  if (guarded()) return;
  post_command(msg::UnfollowChannelRequested{.channel_id = controller_text(channel_id)});
}

void TessarinController::browseChannels(const QString& service) {
  if (guarded()) return;
  post_to_actor(GuiQuery<msg::RequestChannelBrowse>{{.service = controller_text(service)}});
}

void TessarinController::requestChannelNodeAvatar(const QString& service, const QString& node) {
  if (guarded()) return;
  post_to_actor(GuiQuery<msg::RequestChannelNodeAvatar>{
      {.service = controller_text(service), .node = controller_text(node)}});
}

void TessarinController::checkContactBlog(const QString& jid) {
  if (guarded()) return;
  auto contact = parse_controller_jid<xmpp::BareJid>(jid);
  if (!contact) return;
  post_to_actor(GuiQuery<msg::RequestContactHasBlog>{{.jid = std::move(*contact)}});
}

void TessarinController::requestRoomActivity(const QString& jid) {
  if (guarded()) return;
  auto room = parse_controller_jid<xmpp::BareJid>(jid);
  if (!room) return;
  post_to_actor(GuiQuery<msg::RequestRoomActivity>{{.room = std::move(*room)}});
}

// ---- Diagnostics, privacy and data usage ----

void TessarinController::reconcilePrivacyPolicy() {
  if (guarded()) return;
  // Reports false at once when there is no actor, so a page that waits for this signal can go on.
  if (!model_actor_) {
    emit privacyPolicyReconciled(false);
    return;
  }
  post_to_actor(msg::ReconcilePrivacyPolicy{});
}

void TessarinController::enforceAnalyticsConsent() {
  if (guarded()) return;
  post_to_actor(GuiCommand<msg::EnforceAnalyticsConsent>{});
}

void TessarinController::clearDataUsage() {
  if (guarded()) return;
  post_to_actor(msg::ClearDataUsage{});
}

void TessarinController::clearAnalytics() {
  if (guarded()) return;
  post_to_actor(msg::ClearAnalytics{});
}

void TessarinController::requestDataUsage(int days, int tz_offset_secs, bool daily) {
  if (guarded()) return;
  // This and the statistics requests after it are posted as plain messages and not as GuiQuery, so
  // their results do not pass through the answered overloads above.
  post_to_actor(
      msg::RequestDataUsage{.tz_offset_secs = tz_offset_secs, .days = days, .daily = daily});
}

void TessarinController::requestUsageHourOfDay(int days, int tz_offset_secs) {
  if (guarded()) return;
  post_to_actor(msg::RequestUsageHourOfDay{.tz_offset_secs = tz_offset_secs, .days = days});
}

void TessarinController::requestDataUsageOperations(int days, const QString& category) {
  if (guarded()) return;
  post_to_actor(
      msg::RequestDataUsageOperations{.category = controller_text(category), .days = days});
}

void TessarinController::requestDataUsagePeers(int days, const QString& category,
                                               const QString& operation) {
  if (guarded()) return;
  post_to_actor(msg::RequestDataUsagePeers{.category = controller_text(category),
                                           .operation = controller_text(operation),
                                           .days = days});
}

void TessarinController::requestConnectionHealth(int days) {
  if (guarded()) return;
  post_to_actor(msg::RequestConnectionHealth{.days = days});
}

void TessarinController::requestReconnectEvents(int days) {
  if (guarded()) return;
  post_to_actor(msg::RequestReconnectEvents{.days = days});
}

void TessarinController::requestReconnectSessions(int days) {
  if (guarded()) return;
  post_to_actor(msg::RequestReconnectSessions{.days = days});
}

void TessarinController::requestTopPeers(int days) {
  if (guarded()) return;
  post_to_actor(msg::RequestTopPeers{.days = days});
}

void TessarinController::requestReconnectCounts(int days, int tz_offset_secs, bool daily) {
  if (guarded()) return;
  post_to_actor(
      msg::RequestReconnectCounts{.tz_offset_secs = tz_offset_secs, .days = days, .daily = daily});
}

// ---- Files ----
// The copies are made before the invokable returns: the pages read the result map at once.

namespace {

// The bytes of the path are read as UTF-8, whatever the locale's encoding is.
QString controller_path_text(const std::filesystem::path& path) {
  return QString::fromUtf8(path.string().c_str());
}

// A failure has only "ok" and "error", so a page must look at "ok" before it reads the other keys.
// "fileName" is the plain name, without the stamp or number that "path" may contain.
QVariantMap staged_map(const base::Result<content_export::StagedFile>& staged) {
  if (!staged) {
    return {{QStringLiteral("ok"), false},
            {QStringLiteral("error"), QString::fromStdString(staged.error().to_string())}};
  }
  return {{QStringLiteral("ok"), true},
          {QStringLiteral("url"), QString::fromStdString(staged->url)},
          {QStringLiteral("path"), controller_path_text(staged->path)},
          {QStringLiteral("fileName"), QString::fromUtf8(staged->file_name.c_str())}};
}

}  // namespace

QVariantMap TessarinController::stageForExport(const QString& url) {
  // Needs no actor and so works before reinit too. The copy runs on the calling thread, which
  // waits until a large file is through.
  return staged_map(content_export::stage_for_export(controller_text(url)));
}

QVariantMap TessarinController::stageForImport(const QString& url) {
  return staged_map(content_export::stage_for_import(controller_text(url)));
}

QVariantMap TessarinController::saveAttachment(const QString& url, const QString& mimetype) {
  auto saved = attachment_save::save_attachment(controller_text(url), controller_text(mimetype));
  if (!saved) {
    return {{QStringLiteral("ok"), false},
            {QStringLiteral("error"), QString::fromStdString(saved.error().to_string())}};
  }
  // The name is taken from the saved path, so it includes any number added to avoid a clash, such
  // as "c_1.opus". There is no "url" key here, unlike in the map of a staged copy.
  return {{QStringLiteral("ok"), true},
          {QStringLiteral("path"), controller_path_text(*saved)},
          {QStringLiteral("directory"), controller_path_text(saved->parent_path())},
          {QStringLiteral("fileName"), controller_path_text(saved->filename())}};
}

void TessarinController::cleanupExport(const QString& path) {
  // Meant for the "path" of a staged export. The "url" of the same map is percent-encoded and
  // would not be decoded here, so it names the file only if no character needed encoding.
  content_export::cleanup_export(controller_text(path));
}

// ---- Text helpers ----

QString TessarinController::displayJid(const QString& jid) const {
  return QString::fromStdString(tessarin::gui::display_jid(controller_text(jid)));
}

QString TessarinController::linkifyText(const QString& text) const {
  // The result is HTML, so the element that shows it has to render rich text.
  return QString::fromStdString(tessarin_core::format::linkify_to_html(controller_text(text)));
}

QString TessarinController::channelDisplayName(const QString& channel_id) const {
  auto address = tessarin_core::channel::ChannelAddress::parse_uri(controller_text(channel_id));
  // A text that is no channel address comes back unchanged, so the page shows the id in place of a
  // name.
  return address ? QString::fromStdString(address->display_name()) : channel_id;
}

}  // namespace tessarin::gui::controller
