#!/usr/bin/python3
# The reference for the window benchmarks: two plain slixmpp clients (alice, bob) exchanging the same
# chat messages and negotiation elements through the same server, on one event loop.
#
# Prints one line per figure, "plain NAME VALUE", for the window benchmarks to read:
#   chat_latency_ms       median time of one chat message alice -> bob (send to received)
#   chat_burst_queued_s   2,000 messages handed to alice's client at once, first send until bob has the last
#   chat_burst_paced_s    the same, each send after alice's loop has written out the one before it (as the
#                         window sends each after its Send click is done)
#   chat_receive_queued_s, chat_receive_paced_s
#                         bob's side of each: his first burst message received until his last
#   (each burst figure the median of --burst-runs runs)
#   revision_1k_latency_ms, revision_200k_latency_ms
#                         x-clause then x-revision (1 KiB / 200 KiB of text), send until bob has the revision,
#                         written as Tessel writes them (readable body, element, fallback marker, store hint)
# Usage: plain_clients.py [--chat] [--revisions] [--latency-count N] [--burst N] [--burst-runs N]
#   [--revision-count N]
#   (under tests/with_prosody.sh, which sets TESSEL_TEST_PASSWORD and TESSEL_CA_FILE)

import argparse
import asyncio
import logging
import os
import statistics
import sys
import time
import xml.etree.ElementTree as ET

import slixmpp

NS = "jabber:client"
NEGOTIATION_NS = "urn:x-tessel:negotiation:1"


def chat_text(number):
    return "bench message %d" % number


def revision_text(size, round_number):
    # Plain words, so that escaping costs nothing on either side and sizes are exact.
    head = "round %d: " % round_number
    words = "The tenant may end the lease with one month notice in writing. "
    text = head + words * (size // len(words) + 1)
    return text[:size]


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file):
        super().__init__(jid, password)
        self.ssl_context.load_verify_locations(ca_file)
        self.ready = asyncio.get_event_loop().create_future()
        self.waiting = None  # (predicate, future) of the one message awaited
        self.chat_count = 0
        self.chat_target = 0
        self.chat_done = None
        self.chat_first = 0.0
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("failed_auth", self.on_failed)

    async def on_session_start(self, event):
        self.send_presence()
        await self.get_roster()
        if not self.ready.done():
            self.ready.set_result(True)

    def on_failed(self, event):
        if not self.ready.done():
            self.ready.set_exception(RuntimeError("authentication failed for %s" % self.boundjid))

    def on_message(self, msg):
        if msg["type"] != "chat":
            return
        element = negotiation_element(msg)
        if element is not None:
            if self.waiting is not None:
                predicate, future = self.waiting
                if predicate(element) and not future.done():
                    future.set_result(time.perf_counter())
            return
        body = msg.xml.find("{%s}body" % NS)
        if body is None:
            return
        if self.chat_done is not None:
            self.chat_count += 1
            if self.chat_count == 1:
                self.chat_first = time.perf_counter()
            if self.chat_count == self.chat_target and not self.chat_done.done():
                self.chat_done.set_result(time.perf_counter())
            return
        if self.waiting is not None:
            predicate, future = self.waiting
            if predicate(body) and not future.done():
                future.set_result(time.perf_counter())


def send_element(sender, to, tag, attributes, text):
    # As Tessel writes a step: a readable body with at most 1 KiB of the text, the element in its
    # namespace, the fallback marker and the store hint.
    msg = sender.make_message(mto=to, mtype="chat")
    msg["id"] = sender.new_id()
    body = ET.SubElement(msg.xml, "{%s}body" % NS)
    excerpt = text.encode()[:1024].decode(errors="ignore")
    body.text = "[Tessel] %s %s: %s" % (sender.boundjid.bare, tag, excerpt + ("\u2026" if excerpt != text else ""))
    element = ET.SubElement(msg.xml, "{%s}%s" % (NEGOTIATION_NS, tag), attributes)
    if text:
        element.text = text
    ET.SubElement(msg.xml, "{urn:xmpp:fallback:0}fallback", {"for": NEGOTIATION_NS})
    ET.SubElement(msg.xml, "{urn:xmpp:hints}store")
    msg.send()


def negotiation_element(msg):
    """The message's negotiation element, or None."""
    for child in msg.xml:
        if child.tag.startswith("{%s}" % NEGOTIATION_NS):
            return child
    return None


async def wait_for(receiver, predicate, timeout=30):
    future = asyncio.get_event_loop().create_future()
    receiver.waiting = (predicate, future)
    try:
        return await asyncio.wait_for(future, timeout)
    finally:
        receiver.waiting = None


async def chat_latency(alice, bob, count):
    figures = []
    for i in range(count + 5):
        text = chat_text(i)
        received = wait_for(bob, lambda body, t=text: len(body) == 0 and body.text == t)
        task = asyncio.ensure_future(received)
        start = time.perf_counter()
        alice.send_message(mto=bob.boundjid.bare, mbody=text, mtype="chat")
        end = await task
        if i >= 5:  # the first few warm the connection up
            figures.append((end - start) * 1000)
    return statistics.median(figures)


async def chat_burst(alice, bob, count, first_number, paced):
    """(first send until bob has the last, bob's first until his last)."""
    bob.chat_count = 0
    bob.chat_target = count
    bob.chat_done = asyncio.get_event_loop().create_future()
    start = time.perf_counter()
    for i in range(count):
        alice.send_message(mto=bob.boundjid.bare, mbody=chat_text(first_number + i), mtype="chat")
        if paced:
            # One turn of the loop: slixmpp's send queue writes the stanza out before the next.
            await asyncio.sleep(0)
    end = await asyncio.wait_for(bob.chat_done, 120)
    bob.chat_done = None
    return end - start, end - bob.chat_first


async def revision_latency(alice, bob, size, count, first_time):
    figures = []
    me = alice.boundjid.bare
    procedure = "%s:%d" % (me, first_time)
    for i in range(count + 2):
        clause_time = first_time + 1 + 2 * i
        clause = "%s:%d" % (me, clause_time)
        revision = "%s:%d" % (me, clause_time + 1)
        text = revision_text(size, i)
        received = wait_for(
            bob,
            lambda element, r=revision: element.tag == "{%s}x-revision" % NEGOTIATION_NS
            and element.get("revision") == r
            and len(element.text or "") == size,
        )
        task = asyncio.ensure_future(received)
        start = time.perf_counter()
        send_element(alice, bob.boundjid.bare, "x-clause", {"procedure": procedure, "clause": clause}, "")
        send_element(
            alice,
            bob.boundjid.bare,
            "x-revision",
            {"procedure": procedure, "clause": clause, "revision": revision},
            text,
        )
        end = await task
        if i >= 2:
            figures.append((end - start) * 1000)
    return statistics.median(figures)


async def send_bursts(args):
    """Alice alone, as the sender of bursts to bob's window: each line "burst FIRST" on standard input
    hands args.burst messages, numbered from FIRST, to the client at once (queued, as in chat_burst)."""
    password = os.environ["TESSEL_TEST_PASSWORD"]
    alice = Client("alice@localhost/plain", password, os.environ["TESSEL_CA_FILE"])
    alice.connect(("127.0.0.1", 5222))
    await asyncio.wait_for(alice.ready, 30)
    loop = asyncio.get_event_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line.startswith("burst "):
            break
        first = int(line.split()[1])
        for i in range(args.burst):
            alice.send_message(mto="bob@localhost", mbody=chat_text(first + i), mtype="chat")
    await asyncio.wait_for(alice.disconnect(), 10)


async def run(args):
    if args.send_bursts:
        await send_bursts(args)
        return
    password = os.environ["TESSEL_TEST_PASSWORD"]
    ca_file = os.environ["TESSEL_CA_FILE"]
    alice = Client("alice@localhost/plain", password, ca_file)
    bob = Client("bob@localhost/plain", password, ca_file)
    for client in (alice, bob):
        client.connect(("127.0.0.1", 5222))
    await asyncio.wait_for(asyncio.gather(alice.ready, bob.ready), 30)
    everything = not (args.chat or args.revisions)
    if args.chat or everything:
        print("plain chat_latency_ms %.3f" % await chat_latency(alice, bob, args.latency_count), flush=True)
        for paced, name in ((False, "queued"), (True, "paced")):
            bursts, receives = [], []
            for run_number in range(args.burst_runs):
                burst, receive = await chat_burst(alice, bob, args.burst, 10000 + run_number * args.burst, paced)
                bursts.append(burst)
                receives.append(receive)
            print("plain chat_burst_%s_s %.3f" % (name, statistics.median(bursts)), flush=True)
            print("plain chat_receive_%s_s %.3f" % (name, statistics.median(receives)), flush=True)
    if args.revisions or everything:
        first_time = int(time.time()) * 1000
        for size, name in ((1024, "1k"), (200 * 1024, "200k")):
            figure = await revision_latency(alice, bob, size, args.revision_count, first_time)
            print("plain revision_%s_latency_ms %.3f" % (name, figure), flush=True)
            first_time += 10000
    await asyncio.wait_for(asyncio.gather(*(client.disconnect() for client in (alice, bob))), 10)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--chat", action="store_true", help="only the chat figures")
    parser.add_argument("--revisions", action="store_true", help="only the revision figures")
    parser.add_argument("--latency-count", type=int, default=50)
    parser.add_argument("--burst", type=int, default=2000)
    parser.add_argument("--burst-runs", type=int, default=5)
    parser.add_argument("--send-bursts", action="store_true",
                        help="only alice, sending a burst to bob for each line 'burst FIRST' read")
    parser.add_argument("--revision-count", type=int, default=20)
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)
    # slixmpp leaves its filter task pending at close; that report is noise here.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    for name in ("TESSEL_TEST_PASSWORD", "TESSEL_CA_FILE"):
        if name not in os.environ:
            sys.exit("plain_clients.py: %s is not set (run under tests/with_prosody.sh)" % name)
    asyncio.get_event_loop().run_until_complete(run(args))


if __name__ == "__main__":
    main()
