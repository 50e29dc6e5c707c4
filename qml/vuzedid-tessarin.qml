import QtQuick 2.15
import QtQuick.Controls 2.15
import SailfishApp.Bus 1.0
import Tessarin.Platform 1.0

// The application's main file: the page stack, the quit action, the receiving side of the
// hand-off (a second start with a link passes it here through Open) and of the notifications'
// actions.
Page {
    id: root
    title: "Tessarin"

    // Every link the application was asked to open, the start-up link first.
    property var openedUris: []

    function openUri(uri) {
        openedUris = openedUris.concat([uri])
        console.info("open " + uri)
    }

    header: ToolBar {
        ToolButton {
            anchors.left: parent.left
            visible: pageStack.depth > 1
            text: "\u2039"
            onClicked: pageStack.pop()
        }
        Label {
            anchors.centerIn: parent
            text: pageStack.currentItem && pageStack.currentItem.title ? pageStack.currentItem.title
                                                                      : root.title
            font.bold: true
        }
        ToolButton {
            anchors.right: parent.right
            text: "\u22ee"
            onClicked: menu.open()

            Menu {
                id: menu
                y: parent.height
                MenuItem {
                    text: i18n.tr("Settings")
                    onTriggered: pageStack.push(Qt.resolvedUrl("pages/SettingsPage.qml"))
                }
                MenuItem {
                    text: i18n.tr("Supported extensions")
                    onTriggered: pageStack.push(Qt.resolvedUrl("pages/SupportedXepsPage.qml"))
                }
                MenuItem {
                    action: quitAction
                }
            }
        }
    }

    Action {
        id: quitAction
        text: i18n.tr("Quit")
        shortcut: StandardKey.Quit
        onTriggered: Qt.quit()
    }

    // The pages push their own models, each with `registry: ActorRegistry`; the sign-in, chat
    // list and chat pages come with their models.
    StackView {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: Page {
            Label {
                anchors.centerIn: parent
                width: parent.width * 0.8
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: i18n.tr("Tessarin is starting")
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
