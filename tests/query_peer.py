#!/usr/bin/python3
# A plain XMPP peer (slixmpp) that asks a logged-in account the standard queries and prints each
# answer on a line of its own, whatever order the server wrote its attributes in: "NAME result ...",
# "NAME error CONDITION", or "NAME timeout".
# Usage: query_peer.py JID PASSWORD TARGET_FULL_JID caps|queries   (TESSEL_CA_FILE: the test CA)
import asyncio
import os
import sys

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import ET

jid, password, target, mode = sys.argv[1:5]


STANZAS = "{urn:ietf:params:xml:ns:xmpp-stanzas}"


def describe(iq):
    """The answer's type and what it carries, one word per item."""
    words = [iq.get("type", "")]
    if iq.get("type") == "error":
        error = iq.find("{jabber:client}error")
        for child in error if error is not None else []:
            if child.tag.startswith(STANZAS) and child.tag != STANZAS + "text":
                words.append(child.tag[len(STANZAS):])
        return " ".join(words)
    for payload in iq:
        words.append(payload.tag)
        if payload.get("node") is not None:
            words.append("node=" + payload.get("node"))
        for child in payload:
            name = child.tag.split("}")[-1]
            if name == "identity":
                words.append("identity=%s/%s/%s" % (child.get("category"), child.get("type"), child.get("name")))
            elif name == "feature":
                words.append("feature=" + child.get("var", ""))
            else:
                words.append("%s=%s" % (name, child.text or ""))
    return " ".join(words)


class Peer(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(jid, password)
        self.ssl_context.load_verify_locations(os.environ["TESSEL_CA_FILE"])
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0115")
        self.caps = asyncio.get_event_loop().create_future()
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("presence_available", self.presence)

    def presence(self, presence):
        c = presence.xml.find("{http://jabber.org/protocol/caps}c")
        if presence["from"].full == target and c is not None and not self.caps.done():
            self.caps.set_result(c)

    async def ask(self, name, payload):
        iq = self.make_iq_get(ito=target)
        iq.xml.append(ET.fromstring(payload))
        try:
            answer = await iq.send(timeout=10)
        except IqError as error:
            answer = error.iq
        except IqTimeout:
            print(name, "timeout", flush=True)
            return None
        print(name, describe(answer.xml), flush=True)
        return answer

    async def start(self, event):
        self.send_presence()
        try:
            if mode == "caps":
                c = await asyncio.wait_for(self.caps, 10)
                print("caps", "hash=" + c.get("hash", ""), "node=" + c.get("node", ""), "ver=" + c.get("ver", ""),
                      flush=True)
                node = c.get("node", "") + "#" + c.get("ver", "")
                answer = await self.ask("disco-node", "<query xmlns='http://jabber.org/protocol/disco#info' node='%s'/>" % node)
                if answer is not None:
                    # slixmpp's own computation of XEP-0115 §5 over the answer it got.
                    ver = self["xep_0115"].generate_verstring(answer["disco_info"], "sha-1")
                    print("computed-ver", ver, flush=True)
                await self.ask("disco-other-node", "<query xmlns='http://jabber.org/protocol/disco#info' node='x#y'/>")
            else:
                await self.ask("disco", "<query xmlns='http://jabber.org/protocol/disco#info'/>")
                await self.ask("version", "<query xmlns='jabber:iq:version'/>")
                await self.ask("time", "<time xmlns='urn:xmpp:time'/>")
                await self.ask("last", "<query xmlns='jabber:iq:last'/>")
                await self.ask("ping", "<ping xmlns='urn:xmpp:ping'/>")
        except asyncio.TimeoutError:
            print("caps timeout", flush=True)
        print("done", flush=True)
        self.disconnect()


peer = Peer()
peer.connect(("127.0.0.1", 5222))
asyncio.get_event_loop().run_until_complete(peer.disconnected)
