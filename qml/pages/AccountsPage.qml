import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tessarin 1.0

// The accounts saved on this device: switch to one, remove one from the device.
Page {
    id: page
    title: i18n.tr("Saved accounts")

    property var controller
    // The application's page stack, for the pages this one opens.
    property var stack

    TessarinAccounts {
        id: accountsModel
        objectName: "accountsModel"
        registry: ActorRegistry
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8

        Label {
            Layout.fillWidth: true
            visible: accountsModel.errorMessage !== ""
            text: accountsModel.errorMessage
            color: "#b00020"
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            visible: accountsModel.ready && !accountsModel.busy && accountsModel.accountCount === 0
            text: i18n.tr("No saved accounts")
        }
        ListView {
            objectName: "accountsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            model: accountsModel.accounts
            delegate: ItemDelegate {
                width: ListView.view.width
                text: model.title
                onClicked: {
                    if (page.controller)
                        page.controller.switchAccount(model.profile)
                    if (page.stack)
                        page.stack.pop()
                }
                Button {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: i18n.tr("Remove")
                    onClicked: accountsModel.removeAccount(model.profile, model.jid)
                }
            }
        }
    }
}
