import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// A new account by in-band registration: the server's form, filled in and sent; success signs
// in with the new account.
Page {
    id: page
    title: i18n.tr("Create an account")

    property var controller
    // The application's page stack, for the pages this one opens.
    property var stack
    property var form: null
    property string status: ""
    // The answers by field name.
    property var values: ({})

    Connections {
        target: page.controller
        function onRegistrationFormReceived(received) {
            var values = {}
            for (var i = 0; i < received.fields.length; ++i)
                values[received.fields[i]["var"]] = received.fields[i].value
            page.values = values
            page.form = received
            page.status = received.error
        }
        function onRegistrationNotSupported() {
            page.form = null
            page.status = i18n.tr("This server does not offer registration")
        }
        function onRegistrationFailed(error) {
            page.status = error
        }
        function onRegistrationSucceeded(jid, password) {
            page.status = ""
            page.controller.connectXmppProfile(jid, password)
            if (page.stack)
                page.stack.pop(null)
        }
    }

    function submit() {
        page.controller.submitRegistration(page.values)
    }

    Component.onDestruction: if (controller) controller.cancelRegistration()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: serverField
                objectName: "serverField"
                Layout.fillWidth: true
                placeholderText: i18n.tr("Server, e.g. example.org")
                inputMethodHints: Qt.ImhNoAutoUppercase
            }
            Button {
                text: i18n.tr("Ask")
                enabled: serverField.text.trim() !== ""
                onClicked: page.controller.startRegistration(serverField.text.trim())
            }
        }
        Label {
            Layout.fillWidth: true
            visible: page.form !== null && page.form.instructions !== ""
            text: page.form ? page.form.instructions : ""
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "statusLabel"
            Layout.fillWidth: true
            visible: page.status !== ""
            text: page.status
            color: "#b00020"
            wrapMode: Text.Wrap
        }
        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            objectName: "formFields"
            clip: true
            model: page.form ? page.form.fields : []
            delegate: ColumnLayout {
                width: ListView.view.width
                visible: modelData.type !== "hidden"
                Label {
                    text: modelData.label !== "" ? modelData.label : modelData["var"]
                }
                Image {
                    visible: modelData.captchaUrl !== undefined
                    source: modelData.captchaUrl !== undefined ? modelData.captchaUrl : ""
                }
                TextField {
                    objectName: "field_" + modelData["var"]
                    Layout.fillWidth: true
                    visible: modelData.type !== "fixed"
                    text: modelData.value
                    echoMode: modelData.type === "text-private" ? TextInput.Password
                                                                : TextInput.Normal
                    onTextEdited: page.values[modelData["var"]] = text
                }
            }
        }
        Button {
            Layout.fillWidth: true
            text: i18n.tr("Create")
            enabled: page.form !== null
            onClicked: page.submit()
        }
    }
}
