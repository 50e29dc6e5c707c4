"""The self-test's peer: an independent XMPP client (slixmpp) that answers each chat message.

Usage: smoke_peer.py JID PASSWORD HOST PORT CA_FILE EVENTS_FILE

It signs in over STARTTLS, trusting CA_FILE, and writes one JSON object per line to
EVENTS_FILE: {"event": "online"} once signed in, {"event": "message", ...} for every chat
message (sender, body and origin id), after which it answers the sender with "re: " and the body.
"""

import json
import sys

import slixmpp

ORIGIN_ID = "{urn:xmpp:sid:0}origin-id"


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file, events_path):
        super().__init__(jid, password)
        self.ca_certs = ca_file
        self.events = open(events_path, "a", encoding="utf-8")
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("message", self.on_message)

    def emit(self, record):
        self.events.write(json.dumps(record) + "\n")
        self.events.flush()

    async def on_start(self, _event):
        self.send_presence()
        await self.get_roster()
        self.emit({"event": "online"})

    def on_message(self, message):
        if message["type"] not in ("chat", "normal") or not message["body"]:
            return
        origin = message.xml.find(ORIGIN_ID)
        self.emit({"event": "message", "from": str(message["from"]), "body": message["body"],
                   "origin_id": origin.get("id") if origin is not None else None})
        message.reply("re: " + message["body"]).send()


def main(peer_class=Peer):
    jid, password, host, port, ca_file, events_path = sys.argv[1:7]
    peer = peer_class(jid, password, ca_file, events_path)
    peer.connect(address=(host, int(port)))
    peer.loop.run_until_complete(peer.disconnected)


if __name__ == "__main__":
    main()
