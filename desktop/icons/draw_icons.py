#!/usr/bin/env python3
"""Draws the tray icon (44 x 44 PNG) and the default window icon (32 x 32 raw RGBA).

The mark, in black on a transparent ground: a ring split by a vertical stroke through its centre, its
left half also crossed by a horizontal stroke. Run by hand when the drawing changes:
    python3 desktop/icons/draw_icons.py desktop/icons
"""
import struct
import sys
import zlib


def coverage(size, x, y):
    """How much of pixel (x, y) the mark covers, by 8 x 8 supersampling."""
    c = size / 2
    outer, inner, half = size * 0.40, size * 0.30, size * 0.045
    hit = 0
    for i in range(8):
        for j in range(8):
            px, py = x + (i + 0.5) / 8 - c, y + (j + 0.5) / 8 - c
            r2 = px * px + py * py
            ring = inner * inner <= r2 <= outer * outer
            vertical = abs(px) <= half and r2 <= outer * outer
            horizontal = abs(py) <= half and px <= 0 and r2 <= outer * outer
            hit += ring or vertical or horizontal
    return hit / 64


def rgba(size):
    out = bytearray()
    for y in range(size):
        for x in range(size):
            out += bytes((0, 0, 0, round(255 * coverage(size, x, y))))
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(size, pixels):
    raw = b"".join(b"\0" + pixels[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"bKGD", struct.pack(">HHH", 255, 255, 255))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(f"{folder}/tray.png", "wb") as f:
        f.write(png(44, rgba(44)))
    with open(f"{folder}/window-32.rgba", "wb") as f:
        f.write(rgba(32))
