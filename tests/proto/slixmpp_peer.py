"""The other end of the outbound-builder tests: an independent XMPP client (slixmpp) that signs
in to the Prosody fixture and writes, for every message and presence it receives, one JSON line
with what its own plugins read of it (raw XML where slixmpp has no plugin for the element).

Arguments: JID, password, host, port, CA file, a file with the client's advertised features (one
a line). It prints "ready" once it is online and available."""

import asyncio
import json
import sys
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.plugins.xep_0030.stanza.info import DiscoInfo

JID, PASSWORD, HOST, PORT, CA_FILE, FEATURES = sys.argv[1:7]


def out(record):
    print(json.dumps(record, sort_keys=True), flush=True)


class Peer(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(JID, PASSWORD)
        for plugin in ("xep_0030", "xep_0085", "xep_0115", "xep_0184", "xep_0333", "xep_0359",
                       "xep_0428", "xep_0444", "xep_0461"):
            self.register_plugin(plugin)
        self.plugin["xep_0184"].auto_ack = False
        self.plugin["xep_0184"].auto_request = False
        self.ca_certs = CA_FILE
        self.add_event_handler("session_start", self.start)
        # slixmpp raises "message" only for messages with a body; the plugins raise their own
        # events for the others (of the chat states only "composing", which no body carries here).
        for event in ("message", "reactions", "marker", "chatstate_composing"):
            self.add_event_handler(event, self.message)
        self.add_event_handler("presence_available", self.presence)

    async def start(self, _):
        self.send_presence()
        await self.get_roster()
        out({"kind": "ready"})

    def message(self, msg):
        x = msg.xml
        retract = x.find("{urn:xmpp:message-retract:1}retract")
        fallbacks = [
            {"for": f.get("for"),
             "bodies": [[b.get("start"), b.get("end"), b.get("{http://www.w3.org/XML/1998/namespace}lang")]
                        for b in f.findall("{urn:xmpp:fallback:0}body")]}
            for f in x.findall("{urn:xmpp:fallback:0}fallback")]
        record = {
            "kind": "message",
            "type": msg["type"],
            "body": msg["body"],
            "origin_id": msg["origin_id"]["id"],
            "reply": [msg["reply"]["id"], msg["reply"]["to"]] if x.find("{urn:xmpp:reply:0}reply") is not None else None,
            "fallbacks": fallbacks,
            "reactions": [msg["reactions"]["id"], sorted(msg["reactions"]["values"])]
            if x.find("{urn:xmpp:reactions:0}reactions") is not None else None,
            "retract": retract.get("id") if retract is not None else None,
            "markable": x.find("{urn:xmpp:chat-markers:0}markable") is not None,
            "displayed": msg["displayed"]["id"] if x.find("{urn:xmpp:chat-markers:0}displayed") is not None else None,
            "receipt_request": msg["request_receipt"],
            "chat_state": msg["chat_state"],
        }
        out(record)

    def presence(self, pres):
        if pres["from"].bare == self.boundjid.bare:
            return
        info = DiscoInfo()
        info.add_identity("client", "phone", name="Tessarin", lang="en")
        with open(FEATURES) as f:
            for feature in f.read().split():
                info.add_feature(feature)
        computed = self.plugin["xep_0115"].generate_verstring(info, "sha-1")
        out({"kind": "presence", "ver": pres["caps"]["ver"], "hash": pres["caps"]["hash"],
             "computed": computed})


peer = Peer()
peer.connect((HOST, int(PORT)), force_starttls=True)
asyncio.get_event_loop().run_forever()
