import QtQuick 2.15
import QtTest 1.15
import Tessarin 1.0

TestCase {
    name: "SettingsBridge"

    property var signals: []

    Connections {
        target: SettingsBridge
        function onConnectivityModeChanged() { signals.push("connectivityMode") }
        function onPushNotificationsEnabledChanged() { signals.push("pushNotificationsEnabled") }
        function onRunningUnsuspendedInBackgroundChanged() { signals.push("runningUnsuspendedInBackground") }
        function onOmemoTrustModeChanged() { signals.push("omemoTrustMode") }
        function onUseOmemo2Changed() { signals.push("useOmemo2") }
        function onPreferredEncryptionChanged() { signals.push("preferredEncryption") }
        function onForceJingleTransfersChanged() { signals.push("forceJingleTransfers") }
        function onWifiOnlyChanged() { signals.push("wifiOnly") }
    }

    function init() { signals = [] }

    function test_connectivity_mode_outside_the_enum_is_polling() {
        SettingsBridge.connectivityMode = ConnectivityMode.AlwaysConnected
        signals = []
        SettingsBridge.connectivityMode = 7
        compare(SettingsBridge.connectivityMode, ConnectivityMode.Polling)
        compare(signals, ["connectivityMode", "pushNotificationsEnabled", "runningUnsuspendedInBackground"])
        compare(SettingsBridge.pushNotificationsEnabled, false)
        compare(SettingsBridge.runningUnsuspendedInBackground, false)
    }

    function test_push_off_from_always_connected_is_polling() {
        SettingsBridge.connectivityMode = ConnectivityMode.AlwaysConnected
        SettingsBridge.pushNotificationsEnabled = false
        compare(SettingsBridge.connectivityMode, ConnectivityMode.Polling)
        compare(SettingsBridge.runningUnsuspendedInBackground, false)
    }

    function test_trust_mode_beyond_strict_does_nothing() {
        SettingsBridge.omemoTrustMode = OmemoTrustMode.Strict
        compare(signals, ["omemoTrustMode"])
        signals = []
        SettingsBridge.omemoTrustMode = 2
        compare(signals, [])
        compare(SettingsBridge.omemoTrustMode, OmemoTrustMode.Strict)
    }

    function test_use_omemo2_off_announces_the_preferred_encryption() {
        SettingsBridge.useOmemo2 = true
        SettingsBridge.preferredEncryption = ChatEncryptionMode.Omemo2
        compare(SettingsBridge.preferredEncryption, ChatEncryptionMode.Omemo2)
        signals = []
        SettingsBridge.useOmemo2 = false
        compare(signals, ["useOmemo2", "preferredEncryption"])
        compare(SettingsBridge.preferredEncryption, ChatEncryptionMode.OmemoLegacy)
    }

    function test_writes_always_signal() {
        SettingsBridge.forceJingleTransfers = true
        compare(SettingsBridge.forceJingleTransfers, false)
        SettingsBridge.wifiOnly = true
        SettingsBridge.wifiOnly = true
        compare(signals, ["forceJingleTransfers", "wifiOnly", "wifiOnly"])
    }

    function test_language_names_and_position() {
        compare(SettingsBridge.languageName(""), "")
        compare(SettingsBridge.languageName("zz"), "zz")
        compare(SettingsBridge.languageName(" de_at "), "German (AT)")
        compare(SettingsBridge.hasLastPosition(), false)
        compare(SettingsBridge.lastPositionLatitude(), 0.0)
        verify(SettingsBridge.languages().length > 100)
    }
}
