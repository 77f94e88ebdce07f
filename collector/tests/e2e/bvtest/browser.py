"""Run one scenario of a browser script (node + playwright-core + Debian's chromium)."""

from __future__ import annotations

import json
import subprocess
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
