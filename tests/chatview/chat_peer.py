"""The peer of the chat page test against Prosody: the self-test's independent client
(smoke_peer.py, slixmpp) with other answers.

Usage: chat_peer.py JID PASSWORD HOST PORT CA_FILE EVENTS_FILE

It signs in and writes its events as the self-test's peer does. To the first chat message with
a body it answers with a delivery receipt and a composing state, and says nothing more; to the
body "go" it answers with "re: go" and then a message whose out-of-band URL is the local file
file:///etc/passwd.
"""

import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))

import smoke_peer  # noqa: E402


class ChatPeer(smoke_peer.Peer):
    answered_first = False

    def send_with(self, to, element, body=None, stanza_id=None):
        message = self.make_message(mto=to, mbody=body, mtype="chat")
        if stanza_id:
            message["id"] = stanza_id
        if element is not None:
            message.xml.append(ET.fromstring(element))
        message.send()

    def on_message(self, message):
        if message["type"] not in ("chat", "normal") or not message["body"]:
            return
        self.emit({"event": "message", "body": message["body"]})
        sender = message["from"]
        if not self.answered_first:
            self.answered_first = True
            self.send_with(sender, "<received xmlns='urn:xmpp:receipts' id='%s'/>" % message["id"])
            self.send_with(sender, "<composing xmlns='http://jabber.org/protocol/chatstates'/>")
        elif message["body"] == "go":
            self.send_with(sender, None, body="re: go", stanza_id="bob-reply")
            self.send_with(sender, "<x xmlns='jabber:x:oob'><url>file:///etc/passwd</url></x>",
                           body="see", stanza_id="bob-oob")


if __name__ == "__main__":
    smoke_peer.main(ChatPeer)
