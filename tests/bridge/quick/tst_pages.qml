import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Tessarin 1.0

TestCase {
    name: "Pages"
    when: windowShown
    width: 720
    height: 1280

    StackView { id: stack; anchors.fill: parent }

    function test_settings_page_opens_the_extensions() {
        var settings = stack.push(Qt.resolvedUrl("../../../qml/pages/SettingsPage.qml"))
        verify(settings !== null)
        compare(settings.title, "Settings")
        var xeps = stack.push(Qt.resolvedUrl("../../../qml/pages/SupportedXepsPage.qml"))
        verify(xeps !== null)
        if (xeps.xepModel.xeps.rowCount() === 0) {
            stack.clear()
            skip("built without the extension documents")
        }
        compare(xeps.xepModel.xeps.rowCount(), 89)
        verify(xeps.xepModel.loadArticle("XEP-0199"))
        compare(xeps.xepModel.articleName, "XMPP Ping")
        stack.clear()
    }
}
