#!/usr/bin/env python3
"""Draws the application icon (a vane over a bus line) as PNG at 180 and 512 pixels."""
import math
import struct
import sys
import zlib
from pathlib import Path

BG = (0x0B, 0x15, 0x17)
FG = (0x4F, 0xD1, 0xC5)
ACC = (0xF2, 0xB8, 0x4B)


def draw(n):
    px = bytearray()
    for y in range(n):
        px.append(0)  # filter: none
        for x in range(n):
            u, v = (x + 0.5) / n, (y + 0.5) / n
            c = BG
            # bus line along the bottom
            if 0.70 < v < 0.74 and 0.16 < u < 0.84:
                c = FG
            # mast
            if abs(u - 0.5) < 0.018 and 0.30 < v < 0.72:
                c = FG
            # vane: an arrow pointing right
            if 0.27 < v < 0.33 and 0.24 < u < 0.70:
                c = ACC
            d = u - 0.70
            if 0 <= d < 0.12 and abs(v - 0.30) < 0.09 * (1 - d / 0.12):
                c = ACC
            # tail feather
            if 0.20 < u < 0.30 and abs(v - 0.30) < 0.08 * (u - 0.20) / 0.10 + 0.01 and abs(v - 0.30) > 0.02:
                c = ACC
            # hub
            if math.hypot(u - 0.5, v - 0.30) < 0.04:
                c = FG
            px.extend(c)
    raw = zlib.compress(bytes(px), 9)

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "icons")
out.mkdir(parents=True, exist_ok=True)
for n in (180, 512):
    (out / f"icon-{n}.png").write_bytes(draw(n))
