#!/usr/bin/python3
# A plain XMPP client (slixmpp) that logs in as an account under a resource of its own, asks the
# server for the account's roster and prints one line per item, "item JID|NAME|SUBSCRIPTION", then
# "end". What the server keeps, read by another client than the window that changed it.
# Usage: roster_peer.py FULL_JID PASSWORD   (TESSEL_CA_FILE: the test CA)
import os
import sys

import slixmpp

jid, password = sys.argv[1:3]


class Peer(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(jid, password)
        self.ssl_context.load_verify_locations(os.environ["TESSEL_CA_FILE"])
        self.add_event_handler("session_start", self.start)

    async def start(self, event):
        iq = self.make_iq_get(queryxmlns="jabber:iq:roster")
        try:
            answer = await iq.send(timeout=10)
            for item in answer.xml.iter("{jabber:iq:roster}item"):
                print("item %s|%s|%s" % (item.get("jid", ""), item.get("name", ""), item.get("subscription", "")),
                      flush=True)
        finally:
            print("end", flush=True)
            self.disconnect()


peer = Peer()
peer.connect(("127.0.0.1", 5222))
peer.process(forever=False)
