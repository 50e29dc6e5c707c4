import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tessarin 1.0

// The user's preferences: the settings file through SettingsBridge, the notification switch and
// translation availability through a SettingsController.
Page {
    id: page
    title: i18n.tr("Settings")

    SettingsController {
        id: controller
        registry: ActorRegistry
        onReadyChanged: if (ready) getSettings()
    }

    component SettingSwitch: Switch {
        Layout.fillWidth: true
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 4

            Label {
                text: i18n.tr("Notifications")
                font.bold: true
                Layout.topMargin: 12
                Layout.leftMargin: 12
            }
            SettingSwitch {
                text: i18n.tr("Show notifications")
                checked: SettingsBridge.notificationsEnabled
                onToggled: SettingsBridge.notificationsEnabled = checked
            }
            SettingSwitch {
                text: i18n.tr("Suppress all notifications")
                checked: controller.notificationsSuppressed
                enabled: controller.ready
                onToggled: controller.setNotificationsSuppressed(checked)
            }

            Label {
                text: i18n.tr("Connection")
                font.bold: true
                Layout.topMargin: 12
                Layout.leftMargin: 12
            }
            ComboBox {
                Layout.fillWidth: true
                Layout.margins: 8
                model: [i18n.tr("Push notifications"), i18n.tr("Polling"), i18n.tr("Always connected")]
                currentIndex: SettingsBridge.connectivityMode
                onActivated: SettingsBridge.connectivityMode = index
            }
            SettingSwitch {
                text: i18n.tr("Use Wi-Fi only")
                checked: SettingsBridge.wifiOnly
                onToggled: SettingsBridge.wifiOnly = checked
            }

            Label {
                text: i18n.tr("Messages")
                font.bold: true
                Layout.topMargin: 12
                Layout.leftMargin: 12
            }
            SettingSwitch {
                text: i18n.tr("Send typing notifications")
                checked: SettingsBridge.sendTypingNotifications
                onToggled: SettingsBridge.sendTypingNotifications = checked
            }
            SettingSwitch {
                text: i18n.tr("Consistent user colours")
                checked: SettingsBridge.consistentUserColors
                onToggled: SettingsBridge.consistentUserColors = checked
            }
            SettingSwitch {
                text: i18n.tr("Download files automatically")
                checked: SettingsBridge.automaticFileDownloads
                onToggled: SettingsBridge.automaticFileDownloads = checked
            }
            SettingSwitch {
                text: i18n.tr("Translate outgoing messages")
                checked: SettingsBridge.autoTranslateOutgoing
                enabled: controller.translationSendingAvailable
                onToggled: SettingsBridge.autoTranslateOutgoing = checked
            }

            Label {
                text: i18n.tr("Encryption")
                font.bold: true
                Layout.topMargin: 12
                Layout.leftMargin: 12
            }
            SettingSwitch {
                text: i18n.tr("Use OMEMO 2")
                checked: SettingsBridge.useOmemo2
                onToggled: SettingsBridge.useOmemo2 = checked
            }
            SettingSwitch {
                text: i18n.tr("Strict trust for new devices")
                checked: SettingsBridge.omemoTrustMode === OmemoTrustMode.Strict
                onToggled: SettingsBridge.omemoTrustMode = checked ? OmemoTrustMode.Strict : OmemoTrustMode.Default
            }

            Button {
                Layout.fillWidth: true
                Layout.margins: 8
                text: i18n.tr("Supported extensions")
                onClicked: page.StackView.view.push(Qt.resolvedUrl("SupportedXepsPage.qml"))
            }
        }
    }
}
