/*
 * Gives QML one property for each stored preference, plus a few plain calls for languages, the map
 * cache and the last position. A binding reads through the READ method, an assignment goes through
 * the WRITE method, and the NOTIFY signal then makes the bindings read again, so a value reaches a
 * page only through its getter. The timezone properties are CONSTANT: they have neither a setter
 * nor a signal. The invokable calls are not properties, so QML does not watch their results for
 * changes. The only data member is the optional address of the event bus.
 */
#pragma once

// The QML context object `SettingsBridge`: the user's preferences as properties. Nothing is
// kept here: every read goes to the settings file and every write rewrites it and then emits
// the property's change signal, also when the value did not change. Enumerated preferences
// travel as the numbers of the QML enum singletons; a number outside an enum is mapped to a
// fixed member, never refused. Module tessarin::gui::settings_bridge.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

#include "rt/actor.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin::gui {

// A writable preference takes four matching pieces: the Q_PROPERTY entry, the getter, the setter
// and the signal. The code moc generates calls the methods named in the entry, so a wrong name
// there breaks the build, whereas a page that uses an old property name may fail only when it
// runs. Because setters also notify for an equal value, a change handler that writes its own
// property back sets itself off again.
class SettingsBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled WRITE setNotificationsEnabled
                 NOTIFY notificationsEnabledChanged)
  Q_PROPERTY(bool pushNotificationsEnabled READ pushNotificationsEnabled WRITE
                 setPushNotificationsEnabled NOTIFY pushNotificationsEnabledChanged)
  Q_PROPERTY(bool pushPrivacyPolicyAgreed READ pushPrivacyPolicyAgreed WRITE
                 setPushPrivacyPolicyAgreed NOTIFY pushPrivacyPolicyAgreedChanged)
  Q_PROPERTY(bool pushPrivacyPromptSeen READ pushPrivacyPromptSeen WRITE setPushPrivacyPromptSeen
                 NOTIFY pushPrivacyPromptSeenChanged)
  Q_PROPERTY(bool forceMamOnChatOpen READ forceMamOnChatOpen WRITE setForceMamOnChatOpen NOTIFY
                 forceMamOnChatOpenChanged)
  Q_PROPERTY(
      bool showChatOrigin READ showChatOrigin WRITE setShowChatOrigin NOTIFY showChatOriginChanged)
  Q_PROPERTY(bool consistentUserColors READ consistentUserColors WRITE setConsistentUserColors
                 NOTIFY consistentUserColorsChanged)
  Q_PROPERTY(bool groupDisconnectButton READ groupDisconnectButton WRITE setGroupDisconnectButton
                 NOTIFY groupDisconnectButtonChanged)
  Q_PROPERTY(bool runningUnsuspendedInBackground READ runningUnsuspendedInBackground WRITE
                 setRunningUnsuspendedInBackground NOTIFY runningUnsuspendedInBackgroundChanged)
  Q_PROPERTY(int connectivityMode READ connectivityMode WRITE setConnectivityMode NOTIFY
                 connectivityModeChanged)
  Q_PROPERTY(
      int omemoTrustMode READ omemoTrustMode WRITE setOmemoTrustMode NOTIFY omemoTrustModeChanged)
  Q_PROPERTY(bool useOmemo2 READ useOmemo2 WRITE setUseOmemo2 NOTIFY useOmemo2Changed)
  Q_PROPERTY(int preferredEncryption READ preferredEncryption WRITE setPreferredEncryption NOTIFY
                 preferredEncryptionChanged)
  Q_PROPERTY(bool onboardingCompleted READ onboardingCompleted WRITE setOnboardingCompleted NOTIFY
                 onboardingCompletedChanged)
  Q_PROPERTY(bool normalizeMucOccupantAvatars READ normalizeMucOccupantAvatars WRITE
                 setNormalizeMucOccupantAvatars NOTIFY normalizeMucOccupantAvatarsChanged)
  Q_PROPERTY(bool forceJingleTransfers READ forceJingleTransfers WRITE setForceJingleTransfers
                 NOTIFY forceJingleTransfersChanged)
  Q_PROPERTY(bool showJingleTestPayload READ showJingleTestPayload WRITE setShowJingleTestPayload
                 NOTIFY showJingleTestPayloadChanged)
  Q_PROPERTY(bool wifiOnly READ wifiOnly WRITE setWifiOnly NOTIFY wifiOnlyChanged)
  Q_PROPERTY(bool publishLocation READ publishLocation WRITE setPublishLocation NOTIFY
                 publishLocationChanged)
  Q_PROPERTY(int locationAudience READ locationAudience WRITE setLocationAudience NOTIFY
                 locationAudienceChanged)
  Q_PROPERTY(bool autoTranslateOutgoing READ autoTranslateOutgoing WRITE setAutoTranslateOutgoing
                 NOTIFY autoTranslateOutgoingChanged)
  Q_PROPERTY(QString ownLanguage READ ownLanguage WRITE setOwnLanguage NOTIFY ownLanguageChanged)
  Q_PROPERTY(int translationDisplay READ translationDisplay WRITE setTranslationDisplay NOTIFY
                 translationDisplayChanged)
  Q_PROPERTY(bool encryptPublishedLocation READ encryptPublishedLocation WRITE
                 setEncryptPublishedLocation NOTIFY encryptPublishedLocationChanged)
  Q_PROPERTY(bool offlineMaps READ offlineMaps WRITE setOfflineMaps NOTIFY offlineMapsChanged)
  Q_PROPERTY(bool simulateLiveLocation READ simulateLiveLocation WRITE setSimulateLiveLocation
                 NOTIFY simulateLiveLocationChanged)
  Q_PROPERTY(QString timezoneId READ timezoneId CONSTANT)
  Q_PROPERTY(bool hasTimezoneLocation READ hasTimezoneLocation CONSTANT)
  Q_PROPERTY(double timezoneLatitude READ timezoneLatitude CONSTANT)
  Q_PROPERTY(double timezoneLongitude READ timezoneLongitude CONSTANT)
  Q_PROPERTY(bool automaticFileDownloads READ automaticFileDownloads WRITE setAutomaticFileDownloads
                 NOTIFY automaticFileDownloadsChanged)
  Q_PROPERTY(bool showModeratedMessages READ showModeratedMessages WRITE setShowModeratedMessages
                 NOTIFY showModeratedMessagesChanged)
  Q_PROPERTY(bool analyticsCollectionEnabled READ analyticsCollectionEnabled WRITE
                 setAnalyticsCollectionEnabled NOTIFY analyticsCollectionEnabledChanged)
  Q_PROPERTY(bool sendTypingNotifications READ sendTypingNotifications WRITE
                 setSendTypingNotifications NOTIFY sendTypingNotificationsChanged)
  Q_PROPERTY(bool attentionEnabled READ attentionEnabled WRITE setAttentionEnabled NOTIFY
                 attentionEnabledChanged)
  Q_PROPERTY(bool preferFastening READ preferFastening WRITE setPreferFastening NOTIFY
                 preferFasteningChanged)

 public:
  // With std::nullopt the bridge is built without a bus. A parent that is not null owns the bridge
  // and deletes it, as with every QObject.
  explicit SettingsBridge(std::optional<rt::Addr<tessarin_proto::events::EventBus>> event_bus,
                          QObject* parent = nullptr);

  // The getters are const and have no cached member to answer from, so each evaluation of a
  // binding costs a lookup in the settings. A page that needs a value in many places does better
  // to read it once into a property of its own.
  bool notificationsEnabled() const;
  // The setters return nothing, so the caller learns the value in force only by reading the
  // property again.
  void setNotificationsEnabled(bool value);
  bool pushNotificationsEnabled() const;
  void setPushNotificationsEnabled(bool value);
  bool pushPrivacyPolicyAgreed() const;
  void setPushPrivacyPolicyAgreed(bool value);
  bool pushPrivacyPromptSeen() const;
  void setPushPrivacyPromptSeen(bool value);
  bool forceMamOnChatOpen() const;
  void setForceMamOnChatOpen(bool value);
  bool showChatOrigin() const;
  void setShowChatOrigin(bool value);
  bool consistentUserColors() const;
  void setConsistentUserColors(bool value);
  bool groupDisconnectButton() const;
  void setGroupDisconnectButton(bool value);
  bool runningUnsuspendedInBackground() const;
  void setRunningUnsuspendedInBackground(bool value);
  // The enumerated preferences are plain int: this one, omemoTrustMode, preferredEncryption,
  // locationAudience and translationDisplay. QML can therefore pass any int to their setters.
  // After an unknown number has been written, expect the getter to return a member of the enum and
  // not that number.
  int connectivityMode() const;
  void setConnectivityMode(int value);
  int omemoTrustMode() const;
  void setOmemoTrustMode(int value);
  bool useOmemo2() const;
  void setUseOmemo2(bool value);
  int preferredEncryption() const;
  void setPreferredEncryption(int value);
  bool onboardingCompleted() const;
  void setOnboardingCompleted(bool value);
  bool normalizeMucOccupantAvatars() const;
  void setNormalizeMucOccupantAvatars(bool value);
  bool forceJingleTransfers() const;
  void setForceJingleTransfers(bool value);
  bool showJingleTestPayload() const;
  void setShowJingleTestPayload(bool value);
  bool wifiOnly() const;
  void setWifiOnly(bool value);
  bool publishLocation() const;
  void setPublishLocation(bool value);
  int locationAudience() const;
  void setLocationAudience(int value);
  bool autoTranslateOutgoing() const;
  void setAutoTranslateOutgoing(bool value);
  // The type does not restrict the text to the tags that languages() lists, so code that uses the
  // value should be ready for a tag that is not among them.
  QString ownLanguage() const;
  void setOwnLanguage(const QString& value);
  int translationDisplay() const;
  void setTranslationDisplay(int value);
  bool encryptPublishedLocation() const;
  void setEncryptPublishedLocation(bool value);
  bool offlineMaps() const;
  void setOfflineMaps(bool value);
  bool simulateLiveLocation() const;
  void setSimulateLiveLocation(bool value);
  // QML may evaluate a CONSTANT property once and keep the result, so a timezone that changes
  // while the program runs does not reach bindings already evaluated. The same holds for the three
  // properties that follow.
  QString timezoneId() const;
  // Test this before using the two coordinates: 0, 0 is a valid position, so the numbers alone
  // cannot say that there is none.
  bool hasTimezoneLocation() const;
  double timezoneLatitude() const;
  double timezoneLongitude() const;
  bool automaticFileDownloads() const;
  void setAutomaticFileDownloads(bool value);
  bool showModeratedMessages() const;
  void setShowModeratedMessages(bool value);
  bool analyticsCollectionEnabled() const;
  void setAnalyticsCollectionEnabled(bool value);
  bool sendTypingNotifications() const;
  void setSendTypingNotifications(bool value);
  bool attentionEnabled() const;
  void setAttentionEnabled(bool value);
  bool preferFastening() const;
  void setPreferFastening(bool value);

  // Emits the three connectivity signals, writing nothing, so bindings re-read the mode.
  Q_INVOKABLE void reloadConnectivityMode();
  // One map per language: "tag", "name" and "autonym".
  Q_INVOKABLE QVariantList languages() const;
  // A binding on this call runs again only when its argument comes from a property that notifies.
  // Passing ownLanguage works, because ownLanguageChanged then triggers the new lookup.
  Q_INVOKABLE QString languageName(const QString& tag) const;
  // The offline map database in the cache directory, which is created when missing.
  Q_INVOKABLE QString mapCacheDatabasePath() const;
  // No signal belongs to the last position, so a binding on these three getters is not evaluated
  // again after rememberPosition. A page has to call them anew when it needs the current values.
  Q_INVOKABLE bool hasLastPosition() const;
  Q_INVOKABLE double lastPositionLatitude() const;
  Q_INVOKABLE double lastPositionLongitude() const;
  // Latitude comes first. Both arguments are doubles, so a swapped pair compiles and is not
  // noticed by the type system.
  Q_INVOKABLE void rememberPosition(double latitude, double longitude);

 signals:
  // The signals carry no value, so a handler has to read the property to learn it. Each of them is
  // the NOTIFY signal of exactly one property above.
  void notificationsEnabledChanged();
  void pushNotificationsEnabledChanged();
  void pushPrivacyPolicyAgreedChanged();
  void pushPrivacyPromptSeenChanged();
  void forceMamOnChatOpenChanged();
  void showChatOriginChanged();
  void consistentUserColorsChanged();
  void groupDisconnectButtonChanged();
  void runningUnsuspendedInBackgroundChanged();
  // reloadConnectivityMode emits this without a write, so a handler must not take it as proof that
  // the mode was changed.
  void connectivityModeChanged();
  void omemoTrustModeChanged();
  void useOmemo2Changed();
  void preferredEncryptionChanged();
  void onboardingCompletedChanged();
  void normalizeMucOccupantAvatarsChanged();
  void forceJingleTransfersChanged();
  void showJingleTestPayloadChanged();
  void wifiOnlyChanged();
  void publishLocationChanged();
  void locationAudienceChanged();
  void autoTranslateOutgoingChanged();
  void ownLanguageChanged();
  void translationDisplayChanged();
  void encryptPublishedLocationChanged();
  void offlineMapsChanged();
  void simulateLiveLocationChanged();
  void automaticFileDownloadsChanged();
  void showModeratedMessagesChanged();
  void analyticsCollectionEnabledChanged();
  void sendTypingNotificationsChanged();
  void attentionEnabledChanged();
  void preferFasteningChanged();

 private:
  // This stands outside the signals section, so it is an ordinary private method: QML can neither
  // call it nor connect to it.
  void emit_connectivity_changed();

  // This may be empty, and dereferencing an empty optional is undefined, so test it before each
  // use. No preference is held beside it, so the class has no stored copy that could go stale.
  std::optional<rt::Addr<tessarin_proto::events::EventBus>> event_bus_;
};

}  // namespace tessarin::gui
