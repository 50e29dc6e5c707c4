"""A contact of the notification tests: an independent XMPP client (slixmpp) that signs in to
the Prosody fixture, sends a burst of chat messages to one JID back to back, and ends.

Arguments: JID, password, host, port, CA file, the recipient, the number of messages. The
messages' ids are the JID's local part, "-" and their number from 1; their bodies "burst " and
the number. It prints "sent" once the server has them."""

import asyncio
import sys

import slixmpp

JID, PASSWORD, HOST, PORT, CA_FILE, TO, COUNT = sys.argv[1:8]


class Burst(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(JID, PASSWORD)
        self.ca_certs = CA_FILE
        self.add_event_handler("session_start", self.start)

    async def start(self, _):
        local = JID.split("@", 1)[0]
        for n in range(1, int(COUNT) + 1):
            message = self.make_message(mto=TO, mbody=f"burst {n}", mtype="chat")
            message["id"] = f"{local}-{n}"
            message.send()
        # A round trip after the messages: once it is answered the server has them all.
        await self.plugin["xep_0199"].ping(jid=self.boundjid.domain, timeout=30)
        print("sent", flush=True)
        self.disconnect()


peer = Burst()
peer.register_plugin("xep_0199")
peer.connect((HOST, int(PORT)), force_starttls=True)
asyncio.get_event_loop().run_until_complete(peer.disconnected)
