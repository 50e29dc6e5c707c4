import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tessarin 1.0

// Signing in with an address and a password; the way to a new account and to the saved ones.
Page {
    id: page
    title: i18n.tr("Sign in")

    property var controller
    // The application's page stack, for the pages this one opens.
    property var stack

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        TextField {
            id: jidField
            objectName: "jidField"
            Layout.fillWidth: true
            placeholderText: i18n.tr("Address, e.g. alice@example.org")
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        }
        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            placeholderText: i18n.tr("Password")
            echoMode: TextInput.Password
            onAccepted: signInButton.clicked()
        }
        Label {
            objectName: "errorLabel"
            Layout.fillWidth: true
            visible: page.controller && page.controller.authError
            text: page.controller ? page.controller.authErrorMessage : ""
            color: "#b00020"
            wrapMode: Text.Wrap
        }
        Button {
            id: signInButton
            objectName: "signInButton"
            Layout.fillWidth: true
            text: i18n.tr("Sign in")
            enabled: jidField.text.trim() !== "" && passwordField.text !== ""
            onClicked: page.controller.connectXmppProfile(jidField.text.trim(), passwordField.text)
        }
        Button {
            Layout.fillWidth: true
            flat: true
            text: i18n.tr("Create an account")
            onClicked: page.stack.push(Qt.resolvedUrl("RegistrationPage.qml"),
                                     { controller: page.controller, stack: page.stack })
        }
        Button {
            Layout.fillWidth: true
            flat: true
            text: i18n.tr("Saved accounts")
            onClicked: page.stack.push(Qt.resolvedUrl("AccountsPage.qml"),
                                     { controller: page.controller, stack: page.stack })
        }
        Item { Layout.fillHeight: true }
    }
}
