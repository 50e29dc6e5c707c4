import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Tessarin 1.0

// One open conversation, pushed by the chat list with the chat's id: the header with the name,
// the contact's status and who is typing, the messages newest at the bottom with older pages
// loaded at the top, and the composer with its draft.
Page {
    id: page

    property string chatId: ""
    property string chatName: chatId
    property bool isGroup: false
    // The text a refused send gave back, shown above the composer until the next send.
    property string sendFailure: ""
    // The preview of the link being typed, as the view last published it.
    property var linkPreview: ({})

    title: chatName

    TessarinChatView {
        id: chatView
        objectName: "chatView"
        registry: ActorRegistry
        chat: page.chatId
        onReadyChanged: {
            if (!ready)
                return
            getChatDraft()
            chatOpened()
            loadHistory(50)
            // The room's people, for the mentions in its messages.
            if (page.isGroup) {
                loadMentionCandidates(true, page.chatName)
                loadRoomOccupants()
            }
        }
        // A page that does not fill the list asks for the next older one.
        onMessagesLoaded: {
            if (hasMore && !loading && messageList.contentHeight < messageList.height)
                loadHistory(50)
        }
        onLinkPreviewFetched: page.linkPreview = payload
        onChatDraftLoaded: {
            if (payload.chatId === page.chatId && composer.text === "")
                composer.text = payload.text
        }
        onMessageSendResult: {
            for (var i = 0; i < payload.length; ++i) {
                var result = payload[i]
                if (result.chatId !== page.chatId || result.success)
                    continue
                page.sendFailure = result.message
                if (result.restoreText !== undefined && composer.text === "")
                    composer.text = result.restoreText
            }
        }
    }

    TessarinTypingStatus {
        id: typing
        registry: ActorRegistry
        chat: page.chatId
        isGroup: page.isGroup
        displayName: page.chatName
    }

    header: ToolBar {
        ColumnLayout {
            anchors.fill: parent
            anchors.leftMargin: 48
            spacing: 0
            Label {
                text: page.chatName
                font.bold: true
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                objectName: "statusLine"
                text: {
                    var names = typing.typingParticipants || []
                    if (names.length > 0) {
                        if (typing.typingNamesTooLong)
                            return i18n.tr("Several people are typing")
                        var nicks = []
                        for (var i = 0; i < names.length; ++i)
                            nicks.push(names[i].nick)
                        return nicks.join(", ") + " " + i18n.tr("typing")
                    }
                    return chatView.chatStatus
                }
                font.pixelSize: 12
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: messageList
            objectName: "messageList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // The model is newest first: drawn from the bottom up.
            verticalLayoutDirection: ListView.BottomToTop
            model: chatView.messages
            spacing: 6

            // The newest visible row is marked read as the list settles.
            onMovementEnded: markNewestVisible()
            onCountChanged: markNewestVisible()
            function markNewestVisible() {
                var index = indexAt(width / 2, contentY + height - 1)
                if (index < 0)
                    index = 0
                var item = itemAtIndex(index)
                if (item && item.messageId !== "")
                    chatView.markVisibleMessageAsRead(item.messageId)
            }

            // Older pages at the top (the end of a bottom-to-top list). Asked for once the
            // change is over: the footer's height follows the loading state, and setting it can
            // move the list to its beginning, so a load started in here would change the height
            // again while it is being set.
            onAtYBeginningChanged: Qt.callLater(loadOlderAtBeginning)
            function loadOlderAtBeginning() {
                if (atYBeginning && chatView.hasMore && !chatView.loading)
                    chatView.loadHistory(50)
            }
            footer: BusyIndicator {
                width: messageList.width
                height: chatView.loading || chatView.serverHistoryLoading ? 40 : 0
                running: chatView.loading || chatView.serverHistoryLoading
            }

            delegate: ItemDelegate {
                id: row
                property string messageId: model.id
                width: messageList.width
                // A row whose send failed goes out again when pressed.
                onClicked: {
                    if (model.sendStatus === SendStatus.Failed)
                        chatView.resendFailedMessage(model.id)
                }
                contentItem: ColumnLayout {
                    spacing: 2
                    Label {
                        visible: !model.isOutgoing && page.isGroup
                        text: model.senderName
                        font.bold: true
                    }
                    Repeater {
                        model: row.blocks()
                        Label {
                            Layout.fillWidth: true
                            textFormat: Text.RichText
                            wrapMode: Text.Wrap
                            text: modelData.html
                            leftPadding: modelData.type === "quote" ? 12 * modelData.depth : 0
                        }
                    }
                    Label {
                        visible: model.text === "" && model.caption !== ""
                        text: model.caption
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        text: model.timestamp + row.receiptMark()
                        font.pixelSize: 11
                        Layout.alignment: model.isOutgoing ? Qt.AlignRight : Qt.AlignLeft
                    }
                }
                function blocks() {
                    return model.formattedBlocks ? model.formattedBlocks : []
                }
                function receiptMark() {
                    if (!model.isOutgoing)
                        return ""
                    if (model.sendStatus === SendStatus.Failed)
                        return " " + i18n.tr("failed, press to resend")
                    if (model.sendStatus === SendStatus.Queued || model.sendStatus === SendStatus.Pending)
                        return " \u23f2"
                    if (model.readReceipt === ReadReceipt.Read)
                        return " \u2713\u2713 " + i18n.tr("read")
                    if (model.readReceipt === ReadReceipt.Delivered)
                        return " \u2713\u2713"
                    if (model.readReceipt === ReadReceipt.Sent)
                        return " \u2713"
                    return ""
                }
            }
        }

        Label {
            visible: page.sendFailure !== ""
            text: page.sendFailure
            color: "darkred"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.margins: 6
        }

        RowLayout {
            objectName: "linkPreview"
            visible: page.linkPreview.success === true || page.linkPreview.loading === true
            Layout.fillWidth: true
            Layout.leftMargin: 6
            Layout.rightMargin: 6
            Label {
                Layout.fillWidth: true
                text: page.linkPreview.loading === true ? i18n.tr("Loading preview")
                                                        : (page.linkPreview.title || "")
                font.bold: true
                elide: Text.ElideRight
            }
            ToolButton {
                text: "\u2715"
                onClicked: chatView.dismissLinkPreview()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 6
            TextArea {
                id: composer
                objectName: "composer"
                Layout.fillWidth: true
                placeholderText: i18n.tr("Message")
                wrapMode: TextEdit.Wrap
                onTextChanged: {
                    typing.composerActivity(text !== "")
                    chatView.setChatDraft(text)
                    chatView.fetchLinkPreview(text)
                }
            }
            Button {
                text: i18n.tr("Send")
                enabled: composer.text.trim() !== ""
                onClicked: {
                    page.sendFailure = ""
                    chatView.sendTextMessage(composer.text, [], {}, page.isGroup)
                    composer.text = ""
                }
            }
        }
    }

    Component.onDestruction: {
        typing.finish()
        chatView.chatClosed()
    }
}
