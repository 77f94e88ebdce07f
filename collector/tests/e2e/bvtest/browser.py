"""Run one scenario of a browser script (node + playwright-core + Debian's chromium)."""

from __future__ import annotations

import json
import subprocess
import threading
from pathlib import Path

import pytest

E2E = Path(__file__).resolve().parent.parent


def run(script: str, scenario: str, timeout: float = 300, **arg) -> dict:
    """node <script> <scenario> '<json arg>' in the e2e folder; returns its last output line as JSON."""
    if not (E2E / "node_modules" / "playwright-core").is_dir():
        pytest.fail("playwright-core is missing: run scripts/setup")
    cp = subprocess.run(["node", str(E2E / script), scenario, json.dumps(arg)], cwd=E2E,
                        capture_output=True, text=True, timeout=timeout)
    assert cp.returncode == 0, f"browser script failed:\n{cp.stdout}\n{cp.stderr}"
    return json.loads(cp.stdout.strip().splitlines()[-1])


def run_asking(script: str, scenario: str, answer, timeout: float = 600, **arg) -> dict:
    """Like run, for a scenario that asks the test for help: each line {"ask": what, …} is handed to
    answer(what, message), whose result goes back as one JSON line. Returns the last line."""
    p = subprocess.Popen(["node", str(E2E / script), scenario, json.dumps(arg)], cwd=E2E,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    guard = threading.Timer(timeout, p.kill)
    guard.start()
    last = None
    try:
        for line in p.stdout:
            msg = json.loads(line)
            if "ask" in msg:
                p.stdin.write(json.dumps(answer(msg["ask"], msg) or {}) + "\n")
                p.stdin.flush()
            else:
                last = msg
        rc = p.wait()
    finally:
        guard.cancel()
        if p.poll() is None:
            p.kill()
    assert rc == 0, f"browser script failed:\n{p.stderr.read()}"
    return last
