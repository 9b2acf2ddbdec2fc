#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the three icons of the operator window as 128 x 128 RGBA PNG files.

    kestrun.png   the application icon: a white upward arrow on a green square
    linked.png    a plain green square (the refresh button while chips are listed)
    unlinked.png  a plain red square (the refresh button while no chip is listed)

Run it from this folder after changing a picture; the PNG files are checked in.
"""
import struct
import zlib

SIZE = 128
GREEN = (18, 150, 64)
RED = (215, 38, 30)
WHITE = (255, 255, 255)
SAMPLES = 4  # per axis, for smooth arrow edges


def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def square(colour):
    return [[colour + (255,) for _ in range(SIZE)] for _ in range(SIZE)]


def in_arrow(x, y):
    """The arrow: a triangular head over a rectangular shaft, centred."""
    tip, base, bottom = 18.0, 66.0, 110.0
    half_head, half_shaft = 44.0, 17.0
    if tip <= y <= base:
        half = half_head * (y - tip) / (base - tip)
        return abs(x - 64.0) <= half
    if base < y <= bottom:
        return abs(x - 64.0) <= half_shaft
    return False


def arrow_on(colour):
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            hits = sum(
                in_arrow(px + (i + 0.5) / SAMPLES, py + (j + 0.5) / SAMPLES)
                for i in range(SAMPLES)
                for j in range(SAMPLES)
            )
            a = hits / (SAMPLES * SAMPLES)
            row.append(tuple(round(c * (1 - a) + w * a) for c, w in zip(colour, WHITE)) + (255,))
        pixels.append(row)
    return pixels


if __name__ == "__main__":
    png("kestrun.png", arrow_on(GREEN))
    png("linked.png", square(GREEN))
    png("unlinked.png", square(RED))
