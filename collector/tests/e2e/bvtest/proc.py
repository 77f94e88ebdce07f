"""Output capture for processes the bench starts."""

from __future__ import annotations

import re
import subprocess
import threading
import time


def terminate(proc: subprocess.Popen, timeout: float = 5) -> int:
    """SIGTERM, then SIGKILL after `timeout`; returns the exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


class OutputLog:
    """Collects the lines a process writes to its stdout and stderr pipes
    (each read by a thread of its own) and lets a test wait for a line."""

    def __init__(self, proc: subprocess.Popen, name: str):
        self.proc, self.name = proc, name
        self.lines: list[tuple[str, str]] = []  # (stream, line without line end)
        self._cond = threading.Condition()
        self._threads = [threading.Thread(target=self._pump, args=(s, pipe), daemon=True, name=f"{name}-{s}")
                         for s, pipe in (("stdout", proc.stdout), ("stderr", proc.stderr)) if pipe]
        for t in self._threads:
            t.start()

    def _pump(self, stream: str, pipe) -> None:
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self.lines.append((stream, line))
                self._cond.notify_all()
        pipe.close()
        with self._cond:
            self._cond.notify_all()

    def _open_pipes(self) -> bool:
        return any(t.is_alive() for t in self._threads)

    def mark(self) -> int:
        """Position to pass as `since` so a wait only looks at later lines."""
        with self._cond:
            return len(self.lines)

    def wait(self, pattern: str, timeout: float = 10, stream: str | None = None, since: int = 0) -> re.Match:
        """First line (of `stream`, from position `since`) matching `pattern`
        (re.search). Raises TimeoutError, or RuntimeError when the process has
        ended and closed its output without such a line."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        pos = since
        with self._cond:
            while True:
                while pos < len(self.lines):
                    s, line = self.lines[pos]
                    pos += 1
                    if stream in (None, s):
                        m = rx.search(line)
                        if m:
                            return m
                if not self._open_pipes():
                    raise RuntimeError(f"{self.name} ended (status {self.proc.poll()}) without a line "
                                       f"matching {pattern!r}; output:\n{self.text()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.name}: no line matching {pattern!r} within {timeout} s; "
                                       f"output:\n{self.text()}")
                self._cond.wait(min(left, 0.5))

    def text(self, stream: str | None = None) -> str:
        with self._cond:
            return "\n".join(f"[{s}] {ln}" if stream is None else ln
                             for s, ln in self.lines if stream in (None, s))

    def join(self, timeout: float = 5) -> None:
        for t in self._threads:
            t.join(timeout)
