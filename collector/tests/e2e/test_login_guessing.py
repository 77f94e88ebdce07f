"""Login guessing over many parallel connections is paced per peer address, while the owner's
right password from another address logs in at once."""

from __future__ import annotations

import asyncio
import json
import threading
import time

import pytest

import guardkit as gk
from bvtest import netns
from bvtest.collector import wait_until

PASSWORD = "richtig-42"
ATTACKER = "10.77.0.1"
OWNER = "192.168.77.1"
N = 500


@pytest.fixture(scope="module", autouse=True)
def peers():
    for ip in (ATTACKER, OWNER):
        netns.add_lo_addr(ip + "/32")


class Flood:
    """N wrong logins from one address, all sent at once over their own connections; `answers`
    collects (seconds since the start, status) as they come back. Runs on a thread of its own."""

    def __init__(self, port: int):
        self.port, self.answers, self.failed = port, [], []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.main(),), daemon=True)
        self.t0 = time.monotonic()

    async def one(self, i: int) -> None:
        body = json.dumps({"password": f"falsch-{i}"}).encode()
        try:
            reader, writer = await asyncio.open_connection(ATTACKER, self.port, local_addr=(ATTACKER, 0))
        except OSError as e:  # a connection cap may turn some away; they guess nothing
            self.failed.append(repr(e))
            return
        try:
            writer.write(b"POST /api/login HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (ATTACKER.encode(), self.port, len(body), body))
            await writer.drain()
            line = await reader.readline()
            status = int(line.split()[1]) if line else 0
            if status == 503:  # past the per-peer connection cap: turned away, nothing guessed
                self.failed.append("503")
            elif line:
                self.answers.append((time.monotonic() - self.t0, status))
            else:
                self.failed.append("closed")
        except OSError as e:
            self.failed.append(repr(e))
        finally:
            writer.close()

    async def main(self) -> None:
        self.tasks = [asyncio.ensure_future(self.one(i)) for i in range(N)]
        await asyncio.gather(*self.tasks, return_exceptions=True)

    def start(self) -> "Flood":
        self.t0 = time.monotonic()
        self.thread.start()
        return self

    def stop(self) -> None:
        for t in self.tasks:
            self.loop.call_soon_threadsafe(t.cancel)
        self.thread.join(10)


def test_parallel_guesses_are_paced_and_the_owner_logs_in(start_collector):
    c = start_collector({"BV_PASSWORD": PASSWORD})
    flood = Flood(c.port).start()
    try:
        wait_until(lambda: len(flood.answers) >= 5, timeout=30, what="the first wrong answers")
        # The owner, from another address, while hundreds of guesses wait: in at once.
        r = gk.request_from(OWNER, c.port, "POST", "/api/login", json={"password": PASSWORD})
        answered_then = len(flood.answers)
        assert r.status == 200 and r.header("Set-Cookie").startswith("bv_auth=")
        cookie = {"Cookie": f"bv_auth={gk.token(PASSWORD)}"}
        assert gk.request_from(OWNER, c.port, "GET", "/api/status", headers=cookie).status == 200
        wait_until(lambda: len(flood.answers) >= 20, timeout=60, what="paced wrong answers")
    finally:
        flood.stop()
    # Unpaced, nearly every guess would have been answered with the first ones.
    assert answered_then < N // 2, answered_then
    assert {status for _, status in flood.answers} == {401}
    # Past the burst, the answers come at the pace, not all at once.
    times = sorted(t for t, _ in flood.answers)
    rate = (len(times) - 5) / (times[-1] - times[4])
    print(f"\n{N} parallel wrong logins: {len(times)} answered in {times[-1]:.1f} s, "
          f"{rate:.2f} guesses/s after the burst of 5; {len(flood.failed)} connections turned away")
    warnings = [ln for ln in c.output.splitlines() if "Viele Anmeldeversuche von 10.77.0.1" in ln]
    assert len(warnings) == 1, warnings
    assert c.running()
