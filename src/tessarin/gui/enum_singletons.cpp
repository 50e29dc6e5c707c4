#include "tessarin/gui/enum_singletons.hpp"

#include <QtQml>

namespace tessarin::gui {

namespace {

template <class T>
void register_enum_singleton(const char* uri, const char* name) {
  qmlRegisterSingletonType<T>(uri, 1, 0, name,
                              [](QQmlEngine*, QJSEngine*) -> QObject* { return new T; });
}

}  // namespace

void register_enum_singletons(const char* uri) {
  register_enum_singleton<::PageModeEnum>(uri, "PageMode");
  register_enum_singleton<::PushStatusEnum>(uri, "PushStatus");
  register_enum_singleton<::XmppUriActionEnum>(uri, "XmppUriAction");
  register_enum_singleton<::DirectorySectionEnum>(uri, "DirectorySection");
  register_enum_singleton<::ConnectionPhaseEnum>(uri, "ConnectionPhase");
  register_enum_singleton<::MessageTypeEnum>(uri, "MessageType");
  register_enum_singleton<::SendStatusEnum>(uri, "SendStatus");
  register_enum_singleton<::ReadReceiptEnum>(uri, "ReadReceipt");
  register_enum_singleton<::PresenceStatusEnum>(uri, "PresenceStatus");
  register_enum_singleton<::MessageEncryptionStateEnum>(uri, "MessageEncryptionState");
  register_enum_singleton<::ChatEncryptionModeEnum>(uri, "ChatEncryptionMode");
  register_enum_singleton<::NotificationSettingEnum>(uri, "NotificationSetting");
  register_enum_singleton<::ChatEncryptionStateEnum>(uri, "ChatEncryptionState");
  register_enum_singleton<::AvailabilityEnum>(uri, "Availability");
  register_enum_singleton<::NetworkKindEnum>(uri, "NetworkKind");
  register_enum_singleton<::MediaDownloadTypeEnum>(uri, "MediaDownloadType");
  register_enum_singleton<::ConnectivityModeEnum>(uri, "ConnectivityMode");
  register_enum_singleton<::LocationAudienceEnum>(uri, "LocationAudience");
  register_enum_singleton<::TranslationDisplayEnum>(uri, "TranslationDisplay");
  register_enum_singleton<::ChatTranslationModeEnum>(uri, "ChatTranslationMode");
  register_enum_singleton<::OmemoTrustModeEnum>(uri, "OmemoTrustMode");
  register_enum_singleton<::OmemoDeviceTrustEnum>(uri, "OmemoDeviceTrust");
  register_enum_singleton<::OmemoTrustSourceEnum>(uri, "OmemoTrustSource");
}

}  // namespace tessarin::gui
