"""A contact of the controller's roster tests: an independent XMPP client (slixmpp) that signs
in to the Prosody fixture, grants every subscription request and reports the subscription
presences it receives, one line each ("subscribe FROM", "unsubscribe FROM"), until it is stopped.

Arguments: JID, password, host, port, CA file. It prints "ready" once its presence is out."""

import asyncio
import sys

import slixmpp

JID, PASSWORD, HOST, PORT, CA_FILE = sys.argv[1:6]


class Contact(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(JID, PASSWORD)
        self.ca_certs = CA_FILE
        self.add_event_handler("session_start", self.start)
        for kind in ("subscribe", "unsubscribe"):
            self.add_event_handler(f"presence_{kind}", self.reporter(kind))

    @staticmethod
    def reporter(kind):
        return lambda presence: print(kind, presence["from"].bare, flush=True)

    async def start(self, _):
        self.send_presence()
        await self.get_roster()
        print("ready", flush=True)


peer = Contact()
peer.connect((HOST, int(PORT)), force_starttls=True)
asyncio.get_event_loop().run_until_complete(peer.disconnected)
