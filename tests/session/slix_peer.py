"""An independent XMPP client (slixmpp) that a test drives through files.

Usage: slix_peer.py JID PASSWORD HOST PORT CA_FILE CONTROL_DIR EVENTS_FILE [OPTIONS]

OPTIONS is a JSON object: {"caps": true} announces entity capabilities (XEP-0115) in its
presences; {"version": NAME} also answers software version queries (XEP-0092) with NAME;
{"bodiless": true} also reports messages without a body (chat states, markers, reactions...);
{"features": [...]} advertises these features too (with entity capabilities).

It signs in over STARTTLS, trusting CA_FILE, and writes one JSON object per line to
EVENTS_FILE: {"event": "online"}, {"event": "presence", ...} for every presence it receives,
{"event": "message", ...} for every message, {"event": "sent", "count": n} after a send. It
runs the commands that appear as files CONTROL_DIR/cmd-0, cmd-1, ... (each one JSON object,
written under another name and renamed into place), in that order:
  {"op": "send", "to": JID, "bodies": [...]}   chat messages, in order
  {"op": "subscribe", "to": JID}               asks for the contact's presence
  {"op": "raw", "stanzas": [...]}              stanzas as XML text, in order
  {"op": "iq", "stanza": XML}                  an IQ as XML text (with its id); its answer
                                               becomes {"event": "iq", "type": ..., "xml": ...}
  {"op": "quit"}
"""

import asyncio
import json
import os
import sys

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import ET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file, control_dir, events_path, options):
        super().__init__(jid, password)
        if "version" in options:
            self.register_plugin("xep_0092", {"software_name": options["version"],
                                              "version": "1.0", "os": "Peer OS"})
        if options.get("caps") or "version" in options or "features" in options:
            self.register_plugin("xep_0115")
        self.extra_features = options.get("features", [])
        self.ca_certs = ca_file
        self.control_dir = control_dir
        self.events = open(events_path, "a", encoding="utf-8")
        self.auto_authorize = True
        self.auto_subscribe = True
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("message", self.on_message)
        if options.get("bodiless"):
            # slixmpp's own message event skips messages without a body.
            self.register_handler(Callback("bodiless", MatchXPath("{jabber:client}message"),
                                           self.on_bodiless))
        self.add_event_handler("presence", self.on_presence)
        self.add_event_handler("disconnected", self.on_disconnected)

    def emit(self, record):
        self.events.write(json.dumps(record) + "\n")
        self.events.flush()

    async def on_start(self, _event):
        # Features belong to the bound JID, which exists only now.
        for feature in self.extra_features:
            self["xep_0030"].add_feature(feature)
        if "xep_0115" in self.plugin:
            # The hash of its own features, which its presences then carry.
            await self["xep_0115"].update_caps(broadcast=False)
        self.send_presence()
        await self.get_roster()
        self.emit({"event": "online", "jid": str(self.boundjid)})
        asyncio.ensure_future(self.run_commands())

    def on_message(self, message):
        self.emit({"event": "message", "from": str(message["from"]),
                   "type": message["type"], "body": message["body"], "xml": str(message)})

    def on_bodiless(self, message):
        if not message["body"]:
            self.on_message(message)

    def on_presence(self, presence):
        self.emit({"event": "presence", "from": str(presence["from"]),
                   "type": presence["type"], "xml": str(presence)})

    def on_disconnected(self, _event):
        self.emit({"event": "disconnected"})

    async def ask(self, text):
        iq = self.Iq(xml=ET.fromstring(text))
        try:
            answer = await iq.send(timeout=30)
        except IqError as error:
            answer = error.iq
        except IqTimeout:
            self.emit({"event": "iq", "type": "timeout", "xml": ""})
            return
        self.emit({"event": "iq", "type": answer["type"], "xml": str(answer)})

    async def run_commands(self):
        number = 0
        while True:
            path = os.path.join(self.control_dir, "cmd-%d" % number)
            if not os.path.exists(path):
                await asyncio.sleep(0.02)
                continue
            with open(path, encoding="utf-8") as command_file:
                command = json.load(command_file)
            number += 1
            if command["op"] == "send":
                for body in command["bodies"]:
                    self.send_message(mto=command["to"], mbody=body, mtype="chat")
                self.emit({"event": "sent", "count": len(command["bodies"])})
            elif command["op"] == "raw":
                for stanza in command["stanzas"]:
                    self.send_raw(stanza)
                self.emit({"event": "sent", "count": len(command["stanzas"])})
            elif command["op"] == "iq":
                await self.ask(command["stanza"])
            elif command["op"] == "subscribe":
                self.send_presence(pto=command["to"], ptype="subscribe")
            elif command["op"] == "quit":
                self.disconnect()
                return


def main():
    jid, password, host, port, ca_file, control_dir, events_path = sys.argv[1:8]
    options = json.loads(sys.argv[8]) if len(sys.argv) > 8 else {}
    peer = Peer(jid, password, ca_file, control_dir, events_path, options)
    peer.connect(address=(host, int(port)))
    peer.loop.run_until_complete(peer.disconnected)


if __name__ == "__main__":
    main()
