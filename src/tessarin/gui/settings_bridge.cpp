/*
 * Exposes the application's settings to the GUI as properties, with lookups for languages, time
 * zone, map cache and last position beside them. A typical getter reads the settings module
 * afresh, and a setter stores first and then emits, so a handler that reads back sees the new
 * value. Setters do not compare with the old value, so writing the same value again still emits.
 * Enum settings cross as plain ints and are mapped back here. A change of the trust mode is also
 * published on the event bus.
 */
#include "tessarin/gui/settings_bridge.hpp"

#include <QVariantMap>

#include <filesystem>
#include <string>
#include <system_error>

#include "tessarin_core/languages.hpp"
#include "tessarin_core/last_position.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/timezone.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui {

namespace {

namespace settings = tessarin_core::settings;
namespace enums = tessarin_core::enums;

// Numbers other than 0 and 2 become Polling, so 1, 7 and -1 all give the same mode.
// connectivityMode hands out the enumerator's own number, so this mapping has to stay in step with
// the enum's values.
settings::ConnectivityMode connectivity_from_int(int value) {
  if (value == 0) return settings::ConnectivityMode::Push;
  if (value == 2) return settings::ConnectivityMode::AlwaysConnected;
  return settings::ConnectivityMode::Polling;
}

// Numbers other than 1 and 2 become Plaintext, for example 0 and 3. As with the connectivity mode,
// the getter casts the enumerator directly, so a new mode needs a case here or it is stored as
// Plaintext.
enums::ChatEncryptionMode encryption_from_int(int value) {
  if (value == 1) return enums::ChatEncryptionMode::Omemo2;
  if (value == 2) return enums::ChatEncryptionMode::OmemoLegacy;
  return enums::ChatEncryptionMode::Plaintext;
}

// Gives 0.0 when the zone has no known location. That is also a real latitude, so
// hasTimezoneLocation has to be asked to tell the two apart.
double zone_latitude() {
  auto location = tessarin_core::timezone::zone_location();
  return location ? location->latitude : 0.0;
}

// Looks the zone up on its own, independently of the latitude, with the same 0.0 when there is
// none.
double zone_longitude() {
  auto location = tessarin_core::timezone::zone_location();
  return location ? location->longitude : 0.0;
}

}  // namespace

// The bus is optional; without one the settings still work and only the trust mode event is left
// out.
SettingsBridge::SettingsBridge(std::optional<rt::Addr<tessarin_proto::events::EventBus>> event_bus,
                               QObject* parent)
    : QObject(parent), event_bus_(std::move(event_bus)) {}

// Announces the three connectivity properties together, because they are treated as linked: a
// write to any one of them makes bindings on the other two read again.
void SettingsBridge::emit_connectivity_changed() {
  emit connectivityModeChanged();
  emit pushNotificationsEnabledChanged();
  emit runningUnsuspendedInBackgroundChanged();
}

bool SettingsBridge::notificationsEnabled() const {
  return settings::notifications_enabled();
}
void SettingsBridge::setNotificationsEnabled(bool value) {
  settings::set_notifications_enabled(value);
  emit notificationsEnabledChanged();
}
bool SettingsBridge::pushNotificationsEnabled() const {
  return settings::push_notifications_enabled();
}
void SettingsBridge::setPushNotificationsEnabled(bool value) {
  settings::set_push_notifications_enabled(value);
  // Not just its own signal: the connectivity mode and the background setting are read again too.
  emit_connectivity_changed();
}
bool SettingsBridge::pushPrivacyPolicyAgreed() const {
  return settings::privacy_policy_agreed();
}
void SettingsBridge::setPushPrivacyPolicyAgreed(bool value) {
  settings::set_privacy_policy_agreed(value);
  emit pushPrivacyPolicyAgreedChanged();
}
bool SettingsBridge::pushPrivacyPromptSeen() const {
  return settings::push_privacy_prompt_seen();
}
void SettingsBridge::setPushPrivacyPromptSeen(bool value) {
  settings::set_push_privacy_prompt_seen(value);
  emit pushPrivacyPromptSeenChanged();
}
bool SettingsBridge::forceMamOnChatOpen() const {
  return settings::force_mam_on_chat_open();
}
void SettingsBridge::setForceMamOnChatOpen(bool value) {
  settings::set_force_mam_on_chat_open(value);
  emit forceMamOnChatOpenChanged();
}
bool SettingsBridge::showChatOrigin() const {
  return settings::show_chat_origin();
}
void SettingsBridge::setShowChatOrigin(bool value) {
  settings::set_show_chat_origin(value);
  emit showChatOriginChanged();
}
bool SettingsBridge::consistentUserColors() const {
  return settings::consistent_user_colors();
}
void SettingsBridge::setConsistentUserColors(bool value) {
  settings::set_consistent_user_colors(value);
  emit consistentUserColorsChanged();
}
bool SettingsBridge::groupDisconnectButton() const {
  return settings::group_disconnect_button();
}
void SettingsBridge::setGroupDisconnectButton(bool value) {
  settings::set_group_disconnect_button(value);
  emit groupDisconnectButtonChanged();
}
bool SettingsBridge::runningUnsuspendedInBackground() const {
  return settings::running_unsuspended_in_background();
}
void SettingsBridge::setRunningUnsuspendedInBackground(bool value) {
  settings::set_running_unsuspended_in_background(value);
  // Shares the combined signal with the push switch and the mode, so the three controls on a page
  // are refreshed together.
  emit_connectivity_changed();
}
int SettingsBridge::connectivityMode() const {
  return static_cast<int>(settings::connectivity_mode());
}
void SettingsBridge::setConnectivityMode(int value) {
  // The number is mapped before it is stored, so after writing 7 a binding reads back the number
  // of Polling, not 7.
  settings::set_connectivity_mode(connectivity_from_int(value));
  emit_connectivity_changed();
}
int SettingsBridge::omemoTrustMode() const {
  // The cast exposes the enumerator's number; setOmemoTrustMode takes 1 as Strict, and the two
  // have to agree.
  return static_cast<int>(settings::omemo_trust_mode());
}
bool SettingsBridge::useOmemo2() const {
  return settings::use_omemo2();
}
void SettingsBridge::setUseOmemo2(bool value) {
  settings::set_use_omemo2(value);
  emit useOmemo2Changed();
  // The preferred encryption is announced as well, so bindings on it are evaluated again after
  // this switch changes.
  emit preferredEncryptionChanged();
}
int SettingsBridge::preferredEncryption() const {
  return static_cast<int>(settings::preferred_encryption());
}
void SettingsBridge::setPreferredEncryption(int value) {
  // An unknown number is stored as Plaintext by the mapping, and the signal then lets the GUI read
  // back what was really stored.
  settings::set_preferred_encryption(encryption_from_int(value));
  emit preferredEncryptionChanged();
}
bool SettingsBridge::onboardingCompleted() const {
  return settings::onboarding_completed();
}
void SettingsBridge::setOnboardingCompleted(bool value) {
  settings::set_onboarding_completed(value);
  emit onboardingCompletedChanged();
}
bool SettingsBridge::normalizeMucOccupantAvatars() const {
  return settings::normalize_muc_occupant_avatars();
}
void SettingsBridge::setNormalizeMucOccupantAvatars(bool value) {
  settings::set_normalize_muc_occupant_avatars(value);
  emit normalizeMucOccupantAvatarsChanged();
}
bool SettingsBridge::forceJingleTransfers() const {
  return false;
}
void SettingsBridge::setForceJingleTransfers(bool value) {
  settings::set_force_jingle_transfers(value);
  emit forceJingleTransfersChanged();
}
bool SettingsBridge::showJingleTestPayload() const {
  return false;
}
void SettingsBridge::setShowJingleTestPayload(bool value) {
  settings::set_show_jingle_test_payload(value);
  emit showJingleTestPayloadChanged();
}
bool SettingsBridge::wifiOnly() const {
  return settings::wifi_only();
}
void SettingsBridge::setWifiOnly(bool value) {
  settings::set_wifi_only(value);
  emit wifiOnlyChanged();
}
bool SettingsBridge::publishLocation() const {
  return settings::publish_location();
}
void SettingsBridge::setPublishLocation(bool value) {
  settings::set_publish_location(value);
  emit publishLocationChanged();
}
int SettingsBridge::locationAudience() const {
  return static_cast<int>(settings::location_audience());
}
void SettingsBridge::setLocationAudience(int value) {
  // Only 1 selects the restricted audience; other numbers, such as 0 or 2, are stored as Everyone.
  settings::set_location_audience(value == 1 ? enums::LocationAudience::Selected
                                             : enums::LocationAudience::Everyone);
  emit locationAudienceChanged();
}
bool SettingsBridge::autoTranslateOutgoing() const {
  return settings::auto_translate_outgoing();
}
void SettingsBridge::setAutoTranslateOutgoing(bool value) {
  settings::set_auto_translate_outgoing(value);
  emit autoTranslateOutgoingChanged();
}
QString SettingsBridge::ownLanguage() const {
  return QString::fromStdString(settings::own_language());
}
void SettingsBridge::setOwnLanguage(const QString& value) {
  // The tag is passed on as UTF-8 text and is not compared with the list from languages here.
  settings::set_own_language(value.toStdString());
  emit ownLanguageChanged();
}
int SettingsBridge::translationDisplay() const {
  return static_cast<int>(settings::translation_display());
}
void SettingsBridge::setTranslationDisplay(int value) {
  // Only 1 means Preferred; other numbers fall back to Original.
  settings::set_translation_display(value == 1 ? settings::TranslationDisplay::Preferred
                                               : settings::TranslationDisplay::Original);
  emit translationDisplayChanged();
}
bool SettingsBridge::encryptPublishedLocation() const {
  return settings::encrypt_published_location();
}
void SettingsBridge::setEncryptPublishedLocation(bool value) {
  settings::set_encrypt_published_location(value);
  emit encryptPublishedLocationChanged();
}
bool SettingsBridge::offlineMaps() const {
  return settings::offline_maps();
}
void SettingsBridge::setOfflineMaps(bool value) {
  settings::set_offline_maps(value);
  emit offlineMapsChanged();
}
bool SettingsBridge::simulateLiveLocation() const {
  return settings::simulate_live_location();
}
void SettingsBridge::setSimulateLiveLocation(bool value) {
  settings::set_simulate_live_location(value);
  emit simulateLiveLocationChanged();
}
QString SettingsBridge::timezoneId() const {
  // An unknown zone gives an empty string, so QML does not have to deal with a missing value.
  return QString::fromStdString(tessarin_core::timezone::zone_id().value_or(std::string()));
}
bool SettingsBridge::hasTimezoneLocation() const {
  // Guards timezoneLatitude and timezoneLongitude, whose 0.0 can also mean that no location is
  // known.
  return tessarin_core::timezone::zone_location().has_value();
}
double SettingsBridge::timezoneLatitude() const {
  return zone_latitude();
}
double SettingsBridge::timezoneLongitude() const {
  return zone_longitude();
}
bool SettingsBridge::automaticFileDownloads() const {
  return settings::automatic_file_downloads();
}
void SettingsBridge::setAutomaticFileDownloads(bool value) {
  settings::set_automatic_file_downloads(value);
  emit automaticFileDownloadsChanged();
}
bool SettingsBridge::showModeratedMessages() const {
  return settings::show_moderated_messages();
}
void SettingsBridge::setShowModeratedMessages(bool value) {
  settings::set_show_moderated_messages(value);
  emit showModeratedMessagesChanged();
}
bool SettingsBridge::analyticsCollectionEnabled() const {
  return settings::analytics_collection_enabled();
}
void SettingsBridge::setAnalyticsCollectionEnabled(bool value) {
  settings::set_analytics_collection_enabled(value);
  emit analyticsCollectionEnabledChanged();
}
bool SettingsBridge::sendTypingNotifications() const {
  return settings::send_typing_notifications();
}
void SettingsBridge::setSendTypingNotifications(bool value) {
  settings::set_send_typing_notifications(value);
  emit sendTypingNotificationsChanged();
}
bool SettingsBridge::attentionEnabled() const {
  return settings::attention_enabled();
}
void SettingsBridge::setAttentionEnabled(bool value) {
  settings::set_attention_enabled(value);
  emit attentionEnabledChanged();
}
bool SettingsBridge::preferFastening() const {
  return settings::prefer_fastening();
}
void SettingsBridge::setPreferFastening(bool value) {
  settings::set_prefer_fastening(value);
  emit preferFasteningChanged();
}

// Unlike the other numeric setters this one can refuse a value: 2 stores nothing and emits
// nothing. 1 stores Strict, and 0 or a negative number stores Default.
void SettingsBridge::setOmemoTrustMode(int value) {
  // A number beyond Strict is ignored entirely.
  if (value > 1) return;
  settings::set_omemo_trust_mode(value == 1 ? enums::OmemoTrustMode::Strict
                                            : enums::OmemoTrustMode::Default);
  if (event_bus_) {
    // Sent after the store, so a subscriber that reads the setting on this event finds the new
    // mode. The event is built without a value, so the mode itself has to be read from the
    // settings.
    event_bus_->do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::OmemoTrustModeChanged{}));
  }
  emit omemoTrustModeChanged();
}

void SettingsBridge::reloadConnectivityMode() {
  // Stores nothing. It makes bindings read the three connectivity properties again, for use when
  // the stored mode was changed by some other way than the setters here.
  emit_connectivity_changed();
}

// Builds a new list on each call, in the order of the language table. The keys tag, name and
// autonym are what QML reads, so renaming one breaks its users without a compile error; tag holds
// the entry's code.
QVariantList SettingsBridge::languages() const {
  QVariantList list;
  for (const auto& entry : tessarin_core::languages::all()) {
    list.append(QVariantMap{{"tag", QString::fromStdString(entry.code)},
                            {"name", QString::fromStdString(entry.english_name)},
                            {"autonym", QString::fromStdString(entry.autonym)}});
  }
  return list;
}

QString SettingsBridge::languageName(const QString& tag) const {
  return QString::fromStdString(tessarin_core::languages::display_name(tag.toStdString()));
}

// Returns the path of the map database and, although const, creates the cache directory on the
// way, since SQLite creates a missing file but not a missing directory.
QString SettingsBridge::mapCacheDatabasePath() const {
  std::filesystem::path dir = tessarin_core::paths::cache_dir();
  std::error_code ignored;
  // A failure is not reported here: the path is returned anyway, and the error shows up when the
  // database is opened.
  std::filesystem::create_directories(dir, ignored);
  return QString::fromStdString((dir / "maps.sqlite").string());
}

// Loads the stored position just to see whether there is one. Ask this before using the
// coordinates, which are 0.0 when nothing is stored.
bool SettingsBridge::hasLastPosition() const {
  return tessarin_core::last_position::load().has_value();
}

double SettingsBridge::lastPositionLatitude() const {
  // Loaded again on each call, so a position stored by rememberPosition shows up without any
  // cached copy to refresh.
  auto position = tessarin_core::last_position::load();
  return position ? position->latitude : 0.0;
}

double SettingsBridge::lastPositionLongitude() const {
  auto position = tessarin_core::last_position::load();
  return position ? position->longitude : 0.0;
}

// Stores both coordinates in one call and emits no signal, so a reader that wants the new position
// has to ask again.
void SettingsBridge::rememberPosition(double latitude, double longitude) {
  tessarin_core::last_position::store(latitude, longitude);
}

}  // namespace tessarin::gui
