#!/usr/bin/env python3
"""Draws the Solmara updater icon (a band with an upward arrow) as PNG files.

Run by hand when the icon changes; the PNGs are kept in the repository:
    packaging/make_icon.py packaging
"""
import math
import struct
import sys
import zlib

ACCENT = (10, 88, 202)
WHITE = (255, 255, 255)


def inside_rounded_rect(x, y, cx, cy, hw, hh, r):
    dx = max(abs(x - cx) - (hw - r), 0.0)
    dy = max(abs(y - cy) - (hh - r), 0.0)
    return dx * dx + dy * dy <= r * r


def colour_at(x, y):
    """The colour at (x, y) in a 1 x 1 square, or None outside the icon."""
    if not inside_rounded_rect(x, y, 0.5, 0.5, 0.47, 0.47, 0.12):
        return None
    # the band: a ring around the middle
    d = math.hypot((x - 0.5) / 0.36, (y - 0.5) / 0.30)
    ring = 0.82 <= d <= 1.0
    # the sensor module on the band
    module = inside_rounded_rect(x, y, 0.5, 0.5, 0.17, 0.21, 0.05)
    # an upward arrow on the module
    arrow = (abs(x - 0.5) <= 0.035 and 0.47 <= y <= 0.64) or (
        0.34 <= y <= 0.47 and abs(x - 0.5) <= (y - 0.34) * 0.85)
    if module:
        return ACCENT if arrow else WHITE
    return WHITE if ring else ACCENT


def png(size):
    ss = 4  # samples per pixel side
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = colour_at((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            row += bytes([acc[0] // n, acc[1] // n, acc[2] // n] if n else [0, 0, 0])
            row.append(n * 255 // (ss * ss))
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for size in (48, 256):
        with open(f"{out}/solmara-updater-{size}.png", "wb") as f:
            f.write(png(size))
