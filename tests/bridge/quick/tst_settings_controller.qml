import QtQuick 2.15
import QtTest 1.15
import Tessarin 1.0

TestCase {
    name: "SettingsController"

    SettingsController { id: first; registry: ActorRegistry }
    SettingsController { id: second; registry: ActorRegistry }
    SettingsController { id: unconnected }

    SignalSpy { id: firstChanged; target: first; signalName: "notificationsSuppressedChanged" }
    SignalSpy { id: secondChanged; target: second; signalName: "notificationsSuppressedChanged" }
    SignalSpy { id: loaded; target: first; signalName: "settingsLoaded" }
    SignalSpy { id: unconnectedLoaded; target: unconnected; signalName: "settingsLoaded" }

    // A page's handler that asks again from inside the model's own signal.
    property int reloads: 0
    Connections {
        target: first
        function onSettingsLoaded(payload) {
            if (reloads < 2) {
                reloads += 1
                first.getSettings()
            }
        }
    }

    function test_1_without_registry_nothing_comes() {
        compare(unconnected.ready, false)
        compare(unconnected.getSettings(), {})
        wait(0)
        compare(unconnectedLoaded.count, 0)
    }

    function test_2_two_controllers_follow_one_change() {
        tryCompare(first, "ready", true)
        tryCompare(second, "ready", true)
        firstChanged.clear()
        secondChanged.clear()
        compare(first.setNotificationsSuppressed(true), {})
        tryCompare(first, "notificationsSuppressed", true)
        tryCompare(second, "notificationsSuppressed", true)
        compare(firstChanged.count, 1)
        compare(secondChanged.count, 1)
    }

    function test_3_a_handler_may_call_back_into_its_model() {
        loaded.clear()
        first.getSettings()
        tryCompare(loaded, "count", 3)
        compare(reloads, 2)
        verify("success" in loaded.signalArguments[0][0])
        verify("notificationsSuppressed" in loaded.signalArguments[0][0])
    }
}
