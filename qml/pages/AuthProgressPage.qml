import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The steps of a sign-in under way, as the controller reports them.
Page {
    id: page
    title: i18n.tr("Signing in")

    property var controller
    // The application's page stack, for the pages this one opens.
    property var stack

    ListModel { id: steps }

    Connections {
        target: page.controller
        function onAuthProgress(payload) {
            steps.append({ message: payload.message, failed: payload.level === 1 })
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
        ListView {
            objectName: "progressLines"
            Layout.fillWidth: true
            Layout.fillHeight: true
            model: steps
            delegate: Label {
                width: ListView.view.width
                text: model.message
                color: model.failed ? "#b00020" : palette.text
                wrapMode: Text.Wrap
            }
        }
    }
}
