#!/usr/bin/python3
# A plain XMPP client as the other party of a test: slixmpp, which knows nothing of negotiation
# elements, as profanity or poezio would read a message. Logs in as JID, prints "ready" once its
# presence is out, then one line per chat message received:
#   body TEXT (newlines as \n) [| inside body NAMES] | {NAMESPACE}NAME ATTR=VALUE... text BYTES | ...
# (each child of the message besides the body, its attributes sorted), and exits after COUNT
# messages (status 1 after 60 s without them).
# Usage: plain_peer.py JID COUNT   (under tests/with_prosody.sh: TESSEL_TEST_PASSWORD, TESSEL_CA_FILE)
import asyncio
import logging
import os
import sys

import slixmpp

NS = "jabber:client"


def split_tag(tag):
    if tag.startswith("{"):
        namespace, name = tag[1:].split("}", 1)
        return namespace, name
    return "", tag


class Peer(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file, count):
        super().__init__(jid, password)
        self.ssl_context.load_verify_locations(ca_file)
        self.count = count
        self.done = asyncio.get_event_loop().create_future()
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("failed_auth", self.on_failed)

    async def on_session_start(self, event):
        self.send_presence()
        await self.get_roster()
        print("ready", flush=True)

    def on_failed(self, event):
        if not self.done.done():
            self.done.set_exception(RuntimeError("authentication failed"))

    def on_message(self, msg):
        if msg["type"] != "chat":
            return
        body = msg.xml.find("{%s}body" % NS)
        if body is None:
            parts = ["body (none)"]
        else:
            text = (body.text or "").replace("\\", "\\\\").replace("\n", "\\n")
            parts = ["body " + text]
            if len(body):
                parts.append("inside body " + ",".join(split_tag(child.tag)[1] for child in body))
        for child in msg.xml:
            if child is body:
                continue
            namespace, name = split_tag(child.tag)
            attributes = "".join(" %s=%s" % item for item in sorted(child.attrib.items()))
            parts.append("{%s}%s%s text %d" % (namespace, name, attributes, len((child.text or "").encode())))
        print(" | ".join(parts), flush=True)
        self.count -= 1
        if self.count == 0 and not self.done.done():
            self.done.set_result(True)


async def run(jid, count):
    peer = Peer(jid, os.environ["TESSEL_TEST_PASSWORD"], os.environ["TESSEL_CA_FILE"], count)
    peer.connect(("127.0.0.1", 5222))
    try:
        await asyncio.wait_for(peer.done, 60)
    except asyncio.TimeoutError:
        print("timeout", flush=True)
        sys.exit(1)
    await peer.disconnect()


def main():
    logging.basicConfig(level=logging.ERROR)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    asyncio.get_event_loop().run_until_complete(run(sys.argv[1], int(sys.argv[2])))


if __name__ == "__main__":
    main()
