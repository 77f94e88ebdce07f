"""File systems of a test's own: a small tmpfs that can be filled, a folder made read-only.

`enter_private()` moves this process (and every child it starts afterwards from the main thread)
into a mount namespace of its own whose mounts propagate nowhere, so what a test mounts is seen
by its collector and by nothing else on the machine. Like the network namespace, there is no
fall-back: when the namespace cannot be made, the caller gets an exception.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import threading
from pathlib import Path

from .netns import run

CLONE_NEWNS = 0x00020000

_libc = ctypes.CDLL(None, use_errno=True)
_entered = False


class MountnsError(RuntimeError):
    pass


def enter_private() -> None:
    """Once per process: a mount namespace of its own, every mount private."""
    global _entered
    if _entered:
        return
    if threading.current_thread() is not threading.main_thread():
        raise MountnsError("enter_private() must run on the main thread")
    if _libc.unshare(CLONE_NEWNS) != 0:
        raise MountnsError(f"unshare(CLONE_NEWNS) failed: {os.strerror(ctypes.get_errno())}")
    run("mount", "--make-rprivate", "/")
    _entered = True


@contextlib.contextmanager
def tmpfs(path: Path, size: str):
    """A tmpfs of `size` (e.g. "8m") mounted on `path` for the block's duration."""
    enter_private()
    path.mkdir(parents=True, exist_ok=True)
    run("mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path))
    try:
        yield path
    finally:
        run("umount", "-l", str(path), check=False)


@contextlib.contextmanager
def read_only(path: Path):
    """`path` seen read-only for the block's duration (files open before it stay writable)."""
    enter_private()
    run("mount", "--bind", str(path), str(path))
    try:
        run("mount", "-o", "remount,bind,ro", str(path))
        yield path
    finally:
        run("umount", "-l", str(path), check=False)


def fill(folder: Path, name: str = "filler") -> Path:
    """Writes one file into `folder` until its file system is full; returns the file."""
    f = folder / name
    chunk = b"\0" * (64 << 10)
    with open(f, "wb", buffering=0) as out:
        while True:
            try:
                out.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        small = b"\0" * 512  # the last pages
        while True:
            try:
                out.write(small)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                return f
