import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tessarin 1.0

// The XMPP extensions the client implements, searchable; a tap shows one extension's document.
Page {
    id: page
    title: i18n.tr("Supported extensions")

    property alias xepModel: xepModel

    SupportedXepsModel {
        id: xepModel
        Component.onCompleted: loadXeps()
    }

    header: TextField {
        placeholderText: i18n.tr("Search")
        text: xepModel.searchText
        onTextEdited: xepModel.searchText = text
    }

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        model: xepModel.xeps
        delegate: ItemDelegate {
            width: list.width
            contentItem: ColumnLayout {
                Label { text: model.title + " \u00b7 " + model.subtitle; font.bold: true; Layout.fillWidth: true; elide: Text.ElideRight }
                Label { text: model.summary; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; Layout.fillWidth: true }
            }
            onClicked: {
                if (xepModel.loadArticle(model.number))
                    page.StackView.view.push(articlePage)
            }
        }
    }

    Component {
        id: articlePage

        Page {
            title: xepModel.articleNumber + " " + xepModel.articleName

            ListView {
                id: article
                anchors.fill: parent
                anchors.margins: 8
                clip: true
                spacing: 8
                model: xepModel.articleBlocks
                header: ColumnLayout {
                    width: article.width
                    Label { text: xepModel.articleNumber + ": " + xepModel.articleName; font.bold: true; font.pixelSize: 22; wrapMode: Text.Wrap; Layout.fillWidth: true }
                    Label { text: xepModel.officialStatus + " \u00b7 " + xepModel.xepType; Layout.fillWidth: true }
                    Label {
                        text: i18n.tr("Support") + ": " + xepModel.supportStatus + " (" + xepModel.supportVersion + ")"
                        Layout.fillWidth: true
                    }
                    Label { text: xepModel.supportNote; visible: text !== ""; wrapMode: Text.Wrap; font.italic: true; Layout.fillWidth: true }
                }
                delegate: Column {
                    width: article.width
                    Label {
                        width: parent.width
                        visible: model.caption !== ""
                        text: model.caption
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    Label {
                        width: parent.width
                        text: model.text
                        textFormat: model.kind === "code" || model.kind === "heading" ? Text.PlainText : Text.StyledText
                        font.family: model.kind === "code" ? "monospace" : page.font.family
                        font.bold: model.kind === "heading"
                        font.pixelSize: model.kind === "heading" ? page.font.pixelSize + 12 - 2 * model.level : page.font.pixelSize
                        wrapMode: model.kind === "code" ? Text.WrapAnywhere : Text.Wrap
                    }
                }
            }
        }
    }
}
