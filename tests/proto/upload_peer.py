"""The receiving end of the media send tests: an independent XMPP client (slixmpp) that signs in
to the Prosody fixture and, for every message with out-of-band data, downloads the URL (trusting
the fixture's certificate) and writes one JSON line with the body, the URL, whether a receipt was
asked for, and the SHA-256 of what it downloaded.

Arguments: JID, password, host, port, CA file. It prints {"kind": "ready"} once online."""

import asyncio
import hashlib
import json
import ssl
import sys
import urllib.request

import slixmpp

JID, PASSWORD, HOST, PORT, CA_FILE = sys.argv[1:6]


def out(record):
    print(json.dumps(record, sort_keys=True), flush=True)


class Peer(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(JID, PASSWORD)
        self.register_plugin("xep_0066")
        self.ca_certs = CA_FILE
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.message)

    async def start(self, _):
        self.send_presence()
        out({"kind": "ready"})

    def message(self, msg):
        url = msg["oob"]["url"]
        record = {"kind": "message", "body": msg["body"], "url": url,
                  "receipt": msg.xml.find("{urn:xmpp:receipts}request") is not None}
        if url:
            context = ssl.create_default_context(cafile=CA_FILE)
            with urllib.request.urlopen(url, context=context, timeout=30) as answer:
                record["sha256"] = hashlib.sha256(answer.read()).hexdigest()
        out(record)


peer = Peer()
peer.connect((HOST, int(PORT)), force_starttls=True)
asyncio.get_event_loop().run_forever()
