import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The signed-in account. A saved account that is not online yet is connected from here.
Page {
    id: page
    title: i18n.tr("Tessarin")

    property var controller
    // The application's page stack, for the pages this one opens.
    property var stack

    // Looked at once the transition that showed this page is over: a sign-in that just came
    // online marks the session online only after it has switched the page.
    onControllerChanged: Qt.callLater(page.connectIfOffline)

    function connectIfOffline() {
        if (controller && !controller.loggedIn)
            controller.connectCurrent()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Label {
            objectName: "accountLabel"
            Layout.fillWidth: true
            text: page.controller ? page.controller.displayJid(page.controller.ownJid) : ""
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "connectionLabel"
            Layout.fillWidth: true
            text: page.controller && page.controller.loggedIn ? i18n.tr("Online")
                                                               : i18n.tr("Connecting")
        }
        Button {
            Layout.fillWidth: true
            text: i18n.tr("Saved accounts")
            onClicked: page.stack.push(Qt.resolvedUrl("AccountsPage.qml"),
                                     { controller: page.controller, stack: page.stack })
        }
        Button {
            Layout.fillWidth: true
            text: i18n.tr("Sign out")
            onClicked: page.controller.logout()
        }
        Item { Layout.fillHeight: true }
    }
}
