import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import SailfishApp.Bus 1.0
import Tessarin 1.0
import Tessarin.Platform 1.0

// The application's main file: the session controller and the page it asks for, the page
// stack, the quit action, the receiving side of the hand-off (a second start with a link passes
// it here through Open) and of the notifications' actions. A link acts only once the user has
// confirmed it.
Page {
    id: root
    title: "Tessarin"

    // Every link the application was asked to open, the start-up link first.
    property var openedUris: []

    // The link waiting for the user's confirmation, as the router parsed it.
    property var pendingIntent: null

    function openUri(uri) {
        openedUris = openedUris.concat([uri])
        console.info("open " + uri)
        var intent = router.parse(uri)
        if (!intent.valid)
            return
        pendingIntent = intent
        if (shown)
            linkDialog.open()
    }

    // The start-up link arrives before the page is in its window: its dialog opens then.
    readonly property bool shown: Window.window !== null
    onShownChanged: {
        if (shown && pendingIntent)
            linkDialog.open()
    }

    // Carries out a confirmed link; the roster actions report back through
    // xmppUriActionFinished.
    function actOnIntent(intent) {
        switch (intent.action) {
        case XmppUriAction.Roster:
            controller.addRosterContact(intent.jid, intent.name, intent.group)
            break
        case XmppUriAction.Subscribe:
            controller.subscribePresenceFromUri(intent.jid, intent.name)
            break
        case XmppUriAction.Unsubscribe:
            controller.unsubscribePresence(intent.jid)
            break
        case XmppUriAction.Remove:
            controller.removeRosterContact(intent.jid)
            break
        case XmppUriAction.Join:
            controller.joinMuc(intent.jid)
            break
        }
    }

    readonly property var pageFiles: ["pages/SplashPage.qml", "pages/LoginPage.qml",
                                      "pages/AuthProgressPage.qml", "pages/MainPage.qml"]

    TessarinController {
        id: controller
        objectName: "controller"
        registry: ActorRegistry
        onXmppUriActionFinished: {
            linkResult.text = success ? i18n.tr("Done: %1").arg(jid)
                                      : i18n.tr("%1: %2").arg(jid).arg(message)
            linkResult.open()
        }
    }

    TessarinXmppUriRouter {
        id: router
    }

    Dialog {
        id: linkDialog
        objectName: "linkDialog"
        anchors.centerIn: parent
        width: parent.width * 0.9
        modal: true
        title: i18n.tr("Open link")
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.pendingIntent ? root.pendingIntent.jid : ""
        }
        onAccepted: {
            if (root.pendingIntent)
                root.actOnIntent(root.pendingIntent)
            root.pendingIntent = null
        }
        onRejected: root.pendingIntent = null
    }

    Dialog {
        id: linkResult
        property alias text: linkResultLabel.text
        anchors.centerIn: parent
        width: parent.width * 0.9
        standardButtons: Dialog.Ok
        Label {
            id: linkResultLabel
            width: parent.width
            wrapMode: Text.Wrap
        }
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

    // At the bottom the page the controller asks for; the pages push their own models, each
    // with `registry: ActorRegistry`.
    StackView {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: Page {
            title: sessionPage.item ? sessionPage.item.title : root.title
            Loader {
                id: sessionPage
                objectName: "sessionPage"
                anchors.fill: parent
                source: Qt.resolvedUrl(root.pageFiles[controller.pageMode])
                onLoaded: {
                    item.controller = controller
                    item.stack = pageStack
                }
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
