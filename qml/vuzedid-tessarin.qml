import QtQuick 2.15
import QtQuick.Controls 2.15
import SailfishApp.Bus 1.0
import Tessarin.Platform 1.0

// The application's main file: the page stack, the quit action, the receiving side of the
// hand-off (a second start with a link passes it here through Open) and of the notifications'
// actions.
Page {
    id: root
    title: qsTr("Tessarin")

    // Every link the application was asked to open, the start-up link first.
    property var openedUris: []

    function openUri(uri) {
        openedUris = openedUris.concat([uri])
        console.info("open " + uri)
    }

    header: ToolBar {
        Label {
            anchors.centerIn: parent
            text: root.title
            font.bold: true
        }
        ToolButton {
            anchors.right: parent.right
            action: quitAction
        }
    }

    Action {
        id: quitAction
        text: qsTr("Quit")
        shortcut: StandardKey.Quit
        onTriggered: Qt.quit()
    }

    StackView {
        id: pageStack
        anchors.fill: parent
        initialItem: Page {
            Label {
                anchors.centerIn: parent
                width: parent.width * 0.8
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("Tessarin is starting")
            }
        }
    }

    BusAdaptor {
        service: "vuzedid-tessarin.vuzedid-tessarin"
        path: "/vuzedid_tessarin/vuzedid_tessarin"
        iface: "org.freedesktop.Application"
        methods: ({ "Open": "asa{sv}" })
        onCalled: {
            for (var i = 0; i < args[0].length; ++i)
                root.openUri(args[0][i])
        }
    }

    // Reply and mark-read are taken only for a notification the application still records.
    NotificationActions {
        id: notificationActions
    }

    BusAdaptor {
        service: "vuzedid-tessarin.vuzedid-tessarin"
        path: "/vuzedid_tessarin/notifications"
        iface: "vuzedid_tessarin.vuzedid_tessarin"
        // Pairs of key and value texts; a reply from the notification screen adds its text.
        methods: ({
            "openNotification": "ss",
            "replyToNotification": ["ssss", "sssss"],
            "markNotificationRead": "ss"
        })
        onCalled: {
            if (member === "openNotification")
                root.openUri(args[1])
            else if (member === "replyToNotification")
                notificationActions.verify(call, args[1], args[3], args.length > 4 ? args[4] : "")
            else
                notificationActions.verify(call, args[1], "")
        }
    }

    Component.onCompleted: {
        if (StartupUri !== "")
            openUri(StartupUri)
    }
}
