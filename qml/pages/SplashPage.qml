import QtQuick 2.15
import QtQuick.Controls 2.15

// Shown until the session's first status is known.
Page {
    property var controller
    // The application's page stack, for the pages this one opens.
    property var stack

    Label {
        anchors.centerIn: parent
        width: parent.width * 0.8
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: i18n.tr("Tessarin is starting")
    }
}
