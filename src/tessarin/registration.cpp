#include "tessarin/registration.hpp"

#include <QtQml>

#include <vector>

#include "tessarin/gui/consistent_colors.hpp"
#include "tessarin/gui/enum_singletons.hpp"
#include "tessarin/gui/settings.hpp"
#include "tessarin/gui/supported_xeps.hpp"

namespace tessarin::registration {

namespace {

template <class T>
int register_creatable_row(const char* qml_name) {
  return qmlRegisterType<T>(kModuleUri, kModuleMajor, kModuleMinor, qml_name);
}

// The engine calls the factory once, on first use, and owns the instance.
template <class T>
int register_singleton_row(const char* qml_name) {
  return qmlRegisterSingletonType<T>(kModuleUri, kModuleMajor, kModuleMinor, qml_name,
                                     [](QQmlEngine*, QJSEngine*) -> QObject* { return new T; });
}

template <class T>
[[maybe_unused]] QmlRegistration creatable(const char* qml_name) {
  return {qml_name, QmlKind::Creatable, &T::staticMetaObject, &register_creatable_row<T>};
}

template <class T>
[[maybe_unused]] QmlRegistration singleton(const char* qml_name) {
  return {qml_name, QmlKind::Singleton, &T::staticMetaObject, &register_singleton_row<T>};
}

}  // namespace

std::span<const QmlRegistration> qml_registrations() {
  // The rows of the classes that exist so far, in the module's order: the chat views and
  // typing states, the controller and accounts, the settings controller, the supported
  // extensions, the chat details, live location, place names, recorder, chat list, channel,
  // room join flow and link router, then the colour singleton and the enum singletons.
  static const std::vector<QmlRegistration> rows{
      creatable<tessarin::gui::SettingsController>("SettingsController"),
      creatable<tessarin::gui::SupportedXepsModel>("SupportedXepsModel"),
      singleton<tessarin::gui::ConsistentColors>("ConsistentColors"),
      singleton<PageModeEnum>("PageMode"),
      singleton<PushStatusEnum>("PushStatus"),
      singleton<XmppUriActionEnum>("XmppUriAction"),
      singleton<DirectorySectionEnum>("DirectorySection"),
      singleton<ConnectionPhaseEnum>("ConnectionPhase"),
      singleton<MessageTypeEnum>("MessageType"),
      singleton<SendStatusEnum>("SendStatus"),
      singleton<ReadReceiptEnum>("ReadReceipt"),
      singleton<PresenceStatusEnum>("PresenceStatus"),
      singleton<MessageEncryptionStateEnum>("MessageEncryptionState"),
      singleton<ChatEncryptionModeEnum>("ChatEncryptionMode"),
      singleton<NotificationSettingEnum>("NotificationSetting"),
      singleton<ChatEncryptionStateEnum>("ChatEncryptionState"),
      singleton<AvailabilityEnum>("Availability"),
      singleton<NetworkKindEnum>("NetworkKind"),
      singleton<MediaDownloadTypeEnum>("MediaDownloadType"),
      singleton<ConnectivityModeEnum>("ConnectivityMode"),
      singleton<LocationAudienceEnum>("LocationAudience"),
      singleton<TranslationDisplayEnum>("TranslationDisplay"),
      singleton<ChatTranslationModeEnum>("ChatTranslationMode"),
      singleton<OmemoTrustModeEnum>("OmemoTrustMode"),
      singleton<OmemoDeviceTrustEnum>("OmemoDeviceTrust"),
      singleton<OmemoTrustSourceEnum>("OmemoTrustSource"),
  };
  return rows;
}

void register_qml_types() {
  for (const QmlRegistration& row : qml_registrations()) row.perform(row.qml_name);
}

}  // namespace tessarin::registration
