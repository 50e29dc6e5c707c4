import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tessarin 1.0

// The chat list of the signed-in account: its chats (with followed channels), its directory
// (contacts, groups, services, channels) and a search over each. The last cached list shows
// at once; the live lists replace it when they arrive.
Page {
    id: page
    title: i18n.tr("Chats")

    // The signed-in account, whose cached list is shown first.
    property string account: ""
    property alias chatList: chatList

    // The chat a row was tapped for.
    signal chatSelected(string chatId)

    // Opens the chat's page on the stack that holds this one.
    function openChat(chatId, name, isGroup) {
        chatSelected(chatId)
        if (StackView.view)
            StackView.view.push(Qt.resolvedUrl("ChatPage.qml"),
                                { chatId: chatId, chatName: name, isGroup: isGroup })
    }

    TessarinChatList {
        id: chatList
        registry: ActorRegistry
        currentAccount: page.account
        onReadyChanged: {
            if (ready) {
                loadCache(page.account)
                loadChatListSnapshot()
            }
        }
    }

    component ChatRow: ItemDelegate {
        id: row
        width: ListView.view.width
        onClicked: page.openChat(model.chatId, model.title, model.isGroup)

        contentItem: RowLayout {
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: model.title
                    font.bold: model.unreadCount > 0
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: model.hasDraft ? i18n.tr("Draft: %1").arg(model.draft)
                                         : (model.preview.length > 0 ? model.preview : model.subtitle)
                    opacity: 0.7
                    elide: Text.ElideRight
                }
            }
            ColumnLayout {
                spacing: 2
                Label {
                    Layout.alignment: Qt.AlignRight
                    text: model.date
                    opacity: 0.7
                }
                Label {
                    Layout.alignment: Qt.AlignRight
                    visible: model.unreadCount > 0
                    text: "" + model.unreadCount
                    font.bold: true
                }
            }
        }
    }

    header: TabBar {
        id: tabs
        TabButton { text: i18n.tr("Chats") }
        TabButton { text: i18n.tr("Directory") }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabs.currentIndex

        ColumnLayout {
            spacing: 0
            TextField {
                Layout.fillWidth: true
                placeholderText: i18n.tr("Search")
                onTextChanged: chatList.searchText = text
            }
            ListView {
                objectName: "activeChats"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: chatList.activeChats
                delegate: ChatRow {}
            }
        }

        ColumnLayout {
            spacing: 0
            TabBar {
                Layout.fillWidth: true
                onCurrentIndexChanged: chatList.directorySection = currentIndex
                TabButton { text: i18n.tr("Contacts") }
                TabButton { text: i18n.tr("Groups") }
                TabButton { text: i18n.tr("Services") }
                TabButton { text: i18n.tr("Channels") }
            }
            TextField {
                Layout.fillWidth: true
                placeholderText: i18n.tr("Search")
                onTextChanged: chatList.directorySearchText = text
            }
            ListView {
                objectName: "directoryChats"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: chatList.directoryChats
                delegate: ChatRow {}
            }
        }
    }
}
