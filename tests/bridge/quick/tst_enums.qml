import QtQuick 2.15
import QtTest 1.15
import Tessarin 1.0

TestCase {
    name: "EnumSingletons"

    function test_values_data() {
        return [
            { tag: "SendStatus", singleton: SendStatus, names: ["None", "Queued", "Processing", "Pending", "Failed"], values: [0, 1, 4, 2, 3] },
            { tag: "MediaDownloadType", singleton: MediaDownloadType, names: ["Image", "Video", "Audio", "Document", "Sticker", "Contact"], values: [1, 2, 3, 4, 5, 6] },
            { tag: "XmppUriAction", singleton: XmppUriAction, names: ["None", "Message", "Roster", "Remove", "Subscribe", "Unsubscribe", "Join", "Unknown", "PubSub"], values: [0, 1, 2, 3, 4, 5, 6, 7, 8] },
            { tag: "ConnectionPhase", singleton: ConnectionPhase, names: ["Disconnected", "Connecting", "Connected", "Offline", "Suspended"], values: [0, 1, 2, 3, 4] },
            { tag: "NetworkKind", singleton: NetworkKind, names: ["Unknown", "Offline", "Unmetered", "PotentiallyMetered"], values: [0, 1, 2, 3] },
        ]
    }

    function test_values(data) {
        compare(data.names.map(function (n) { return data.singleton[n] }), data.values)
    }

    function test_one_name_many_numbers_data() {
        return [
            { tag: "MessageType.Unknown", value: MessageType.Unknown, expected: 0 },
            { tag: "XmppUriAction.Unknown", value: XmppUriAction.Unknown, expected: 7 },
            { tag: "ConnectionPhase.Offline", value: ConnectionPhase.Offline, expected: 3 },
            { tag: "PresenceStatus.Offline", value: PresenceStatus.Offline, expected: 2 },
            { tag: "Availability.Online", value: Availability.Online, expected: 0 },
            { tag: "PushStatus.Rejected", value: PushStatus.Rejected, expected: 4 },
            { tag: "OmemoDeviceTrust.Rejected", value: OmemoDeviceTrust.Rejected, expected: 3 },
            { tag: "ChatTranslationMode.Always", value: ChatTranslationMode.Always, expected: 1 },
            { tag: "MessageEncryptionState.Plaintext", value: MessageEncryptionState.Plaintext, expected: 1 },
            { tag: "MessageType.Contact", value: MessageType.Contact, expected: 9 },
            { tag: "PageMode.Main", value: PageMode.Main, expected: 3 },
            { tag: "OmemoTrustSource.ContactClaim", value: OmemoTrustSource.ContactClaim, expected: 2 },
        ]
    }

    function test_one_name_many_numbers(data) {
        compare(data.value, data.expected)
    }

    function test_class_names() {
        verify(String(PageMode).indexOf("PageModeEnum") === 0, String(PageMode))
        verify(String(SendStatus).indexOf("SendStatusEnum") === 0, String(SendStatus))
        verify(String(OmemoTrustSource).indexOf("OmemoTrustSourceEnum") === 0)
    }

    function test_assignment_fails() {
        var failed = false
        try {
            PageMode.Main = 5
        } catch (e) {
            failed = true
        }
        verify(failed)
        compare(PageMode.Main, 3)
        compare(PageMode.NoSuchMember, undefined)
    }
}
