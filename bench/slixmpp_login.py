#!/usr/bin/python3
# Log-in time of a slixmpp client against the test server, as a reference for bench_login:
# connect, wait for session_start (bound, presence sent), disconnect; print the median in seconds.
# Needs TESSEL_CA_FILE and TESSEL_TEST_PASSWORD (run it through tests/with_prosody.sh).
import asyncio
import logging
import os
import statistics
import sys
import time

import slixmpp

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca_file):
        super().__init__(jid, password)
        self.ssl_context.load_verify_locations(ca_file)
        self.started = asyncio.get_event_loop().create_future()
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("failed_auth", lambda event: self.started.set_exception(RuntimeError("auth")))

    async def on_session_start(self, event):
        self.send_presence(ppriority=1)
        if not self.started.done():
            self.started.set_result(time.perf_counter())


async def log_in_once(password, ca_file):
    client = Client("alice@localhost/slixmpp", password, ca_file)
    start = time.perf_counter()
    client.connect(("127.0.0.1", 5222))
    end = await asyncio.wait_for(client.started, 20)
    await client.disconnect(wait=1.0)
    return end - start


async def main():
    logging.basicConfig(level=logging.CRITICAL)
    password = os.environ["TESSEL_TEST_PASSWORD"]
    ca_file = os.environ["TESSEL_CA_FILE"]
    times = [await log_in_once(password, ca_file) for _ in range(RUNS)]
    print("%.6f" % statistics.median(times))


asyncio.run(main())
