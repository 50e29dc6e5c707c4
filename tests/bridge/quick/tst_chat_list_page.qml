import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import Tessarin 1.0

TestCase {
    name: "ChatListPage"
    when: windowShown
    width: 720
    height: 1280

    StackView { id: stack; anchors.fill: parent }

    function test_page_connects_and_shows_the_cached_list() {
        var page = stack.push(Qt.resolvedUrl("../../../qml/pages/ChatListPage.qml"),
                              {account: "nobody@example.org"})
        verify(page !== null)
        compare(page.title, "Chats")
        tryVerify(function() { return page.chatList.cacheReady }, 10000)
        compare(page.chatList.cacheAccount, "nobody@example.org")
        compare(page.chatList.activeChats.rowCount(), 0)
        page.chatList.directorySection = 2
        compare(page.chatList.directorySection, 2)
        verify(!page.chatList.setNotificationSetting("a@example.org", 3))
        stack.clear()
    }

    function test_opening_a_chat_pushes_its_page() {
        var list = stack.push(Qt.resolvedUrl("../../../qml/pages/ChatListPage.qml"),
                              {account: "nobody@example.org"})
        list.openChat("alice@example.org", "Alice", false)
        compare(stack.depth, 2)
        var chat = stack.currentItem
        compare(chat.chatId, "alice@example.org")
        compare(chat.title, "Alice")
        compare(chat.isGroup, false)
        var view = findChild(chat, "chatView")
        compare(view.chat, "alice@example.org")
        tryVerify(function() { return view.ready }, 10000)
        stack.pop()
        compare(stack.currentItem, list)
        stack.clear()
    }
}
