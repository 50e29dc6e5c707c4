/*
 * Describes the classes offered to QML in a table and registers them by walking it. A row carries
 * a pointer to a registering function made for its class, so rows of unrelated classes share one
 * plain type. The row helpers derive the fields from their template argument, and
 * register_qml_types calls the stored functions in table order. Both kinds use the same URI and
 * version constants, so the classes land in one module.
 */
#include "tessarin/registration.hpp"

#include <QtQml>

#include <vector>

#include "tessarin/gui/accounts.hpp"
#include "tessarin/gui/chat_list.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin/gui/consistent_colors.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin/gui/enum_singletons.hpp"
#include "tessarin/gui/global_typing_status.hpp"
#include "tessarin/gui/live_location.hpp"
#include "tessarin/gui/place_name.hpp"
#include "tessarin/gui/recorder.hpp"
#include "tessarin/gui/settings.hpp"
#include "tessarin/gui/supported_xeps.hpp"
#include "tessarin/gui/typing_status.hpp"
#include "tessarin/gui/xmpp_uri_router.hpp"

namespace tessarin::registration {

namespace {

// Instantiated per class so that its address fits the plain function pointer of a row: Qt's
// template needs the class at compile time, which a loop over rows cannot supply. The class needs
// a default constructor, because QML creates the objects itself.
template <class T>
int register_creatable_row(const char* qml_name) {
  return qmlRegisterType<T>(kModuleUri, kModuleMajor, kModuleMinor, qml_name);
}

// The engine calls the factory once, on first use, and owns the instance.
template <class T>
int register_singleton_row(const char* qml_name) {
  // T must derive from QObject for the returned pointer to convert, and must be constructible
  // without arguments.
  return qmlRegisterSingletonType<T>(kModuleUri, kModuleMajor, kModuleMinor, qml_name,
                                     [](QQmlEngine*, QJSEngine*) -> QObject* { return new T; });
}

template <class T>
QmlRegistration creatable_row(const char* qml_name) {
  // The row keeps the name pointer without copying the text, so pass a string literal or another
  // string that lives as long as the table.
  return {qml_name, QmlKind::Creatable, &T::staticMetaObject, &register_creatable_row<T>};
}

template <class T>
QmlRegistration singleton_row(const char* qml_name) {
  // Kind and function have to agree: registration goes by the function alone, and the kind merely
  // describes the row.
  return {qml_name, QmlKind::Singleton, &T::staticMetaObject, &register_singleton_row<T>};
}

}  // namespace

// The table is built on the first call and is not changed afterwards, so the span stays valid for
// the rest of the run and later calls see the same rows.
std::span<const QmlRegistration> qml_registrations() {
  // The rows of the classes that exist so far, in the module's order. Rows still to come, at
  // their places: the chat details (after SupportedXepsModel); the channel and room join flow
  // (after TessarinChatList).
  static const std::vector<QmlRegistration> rows{
      creatable_row<::TessarinChatView>("TessarinChatView"),
      creatable_row<::TessarinTypingStatus>("TessarinTypingStatus"),
      creatable_row<::TessarinGlobalTypingStatus>("TessarinGlobalTypingStatus"),
      creatable_row<tessarin::gui::controller::TessarinController>("TessarinController"),
      creatable_row<tessarin::gui::accounts::TessarinAccounts>("TessarinAccounts"),
      creatable_row<tessarin::gui::SettingsController>("SettingsController"),
      creatable_row<tessarin::gui::SupportedXepsModel>("SupportedXepsModel"),
      creatable_row<tessarin::gui::TessarinLiveLocation>("TessarinLiveLocation"),
      creatable_row<tessarin::gui::TessarinPlaceName>("TessarinPlaceName"),
      creatable_row<tessarin::gui::TessarinRecorder>("TessarinRecorder"),
      creatable_row<tessarin::gui::TessarinChatList>("TessarinChatList"),
      creatable_row<tessarin::gui::xmpp_uri_router::TessarinXmppUriRouter>(
          "TessarinXmppUriRouter"),
      singleton_row<tessarin::gui::ConsistentColors>("ConsistentColors"),
      singleton_row<::PageModeEnum>("PageMode"),
      singleton_row<::PushStatusEnum>("PushStatus"),
      singleton_row<::XmppUriActionEnum>("XmppUriAction"),
      singleton_row<::DirectorySectionEnum>("DirectorySection"),
      singleton_row<::ConnectionPhaseEnum>("ConnectionPhase"),
      singleton_row<::MessageTypeEnum>("MessageType"),
      singleton_row<::SendStatusEnum>("SendStatus"),
      singleton_row<::ReadReceiptEnum>("ReadReceipt"),
      singleton_row<::PresenceStatusEnum>("PresenceStatus"),
      singleton_row<::MessageEncryptionStateEnum>("MessageEncryptionState"),
      singleton_row<::ChatEncryptionModeEnum>("ChatEncryptionMode"),
      singleton_row<::NotificationSettingEnum>("NotificationSetting"),
      singleton_row<::ChatEncryptionStateEnum>("ChatEncryptionState"),
      singleton_row<::AvailabilityEnum>("Availability"),
      singleton_row<::NetworkKindEnum>("NetworkKind"),
      singleton_row<::MediaDownloadTypeEnum>("MediaDownloadType"),
      singleton_row<::ConnectivityModeEnum>("ConnectivityMode"),
      singleton_row<::LocationAudienceEnum>("LocationAudience"),
      singleton_row<::TranslationDisplayEnum>("TranslationDisplay"),
      singleton_row<::ChatTranslationModeEnum>("ChatTranslationMode"),
      singleton_row<::OmemoTrustModeEnum>("OmemoTrustMode"),
      singleton_row<::OmemoDeviceTrustEnum>("OmemoDeviceTrust"),
      singleton_row<::OmemoTrustSourceEnum>("OmemoTrustSource"),
  };
  return rows;
}

void register_qml_types() {
  // The name is passed back in because the stored function knows its class but not the name the
  // class gets in QML.
  for (const QmlRegistration& row : qml_registrations()) row.perform(row.qml_name);
}

}  // namespace tessarin::registration
