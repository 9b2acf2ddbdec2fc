#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the icons of the operator window as RGBA PNG files.

    kestrun.png   the application icon: a white upward arrow on a green square, 128 x 128
    kestrun-N.png the same drawn at N x N (16, 24, 32, 48, 64, 256) for the desktop's icon theme
    kestrun.svg   the same as a scalable picture, for the theme's scalable size
    linked.png    a plain green square (the refresh button while chips are listed), 128 x 128
    unlinked.png  a plain red square (the refresh button while no chip is listed), 128 x 128

Run it from this folder after changing a picture; the PNG files are checked in.

With --ico FOLDER it writes instead the Windows icons of the same three 128 x 128 pictures
(kestrun.ico, linked.ico, unlinked.ico: one 32-bit image each) into FOLDER; the Windows
build does that in its build tree.
"""
import os
import struct
import sys
import zlib

SIZE = 128  # the size the arrow's coordinates are given in
THEME_SIZES = (16, 24, 32, 48, 64, 256)  # besides 128
GREEN = (18, 150, 64)
RED = (215, 38, 30)
WHITE = (255, 255, 255)
SAMPLES = 4  # per axis, for smooth arrow edges


def png(path, pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def square(colour):
    return [[colour + (255,) for _ in range(SIZE)] for _ in range(SIZE)]


TIP, BASE, BOTTOM = 18.0, 66.0, 110.0
HALF_HEAD, HALF_SHAFT = 44.0, 17.0


def in_arrow(x, y):
    """The arrow: a triangular head over a rectangular shaft, centred."""
    tip, base, bottom = TIP, BASE, BOTTOM
    half_head, half_shaft = HALF_HEAD, HALF_SHAFT
    if tip <= y <= base:
        half = half_head * (y - tip) / (base - tip)
        return abs(x - 64.0) <= half
    if base < y <= bottom:
        return abs(x - 64.0) <= half_shaft
    return False


def arrow_on(colour, size=SIZE):
    scale = SIZE / size
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = sum(
                in_arrow((px + (i + 0.5) / SAMPLES) * scale, (py + (j + 0.5) / SAMPLES) * scale)
                for i in range(SAMPLES)
                for j in range(SAMPLES)
            )
            a = hits / (SAMPLES * SAMPLES)
            row.append(tuple(round(c * (1 - a) + w * a) for c, w in zip(colour, WHITE)) + (255,))
        pixels.append(row)
    return pixels


def svg(path, colour):
    """The arrow on its square as an SVG outline, in the same 128-unit coordinates."""
    c = 64.0
    points = [(c, TIP), (c + HALF_HEAD, BASE), (c + HALF_SHAFT, BASE), (c + HALF_SHAFT, BOTTOM),
              (c - HALF_SHAFT, BOTTOM), (c - HALF_SHAFT, BASE), (c - HALF_HEAD, BASE)]
    fill = "#%02x%02x%02x" % colour
    with open(path, "w", encoding="ascii") as f:
        f.write("<!-- SPDX-License-Identifier: Apache-2.0 -->\n")
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n'
                % (SIZE, SIZE, SIZE, SIZE))
        f.write('  <rect width="%d" height="%d" fill="%s"/>\n' % (SIZE, SIZE, fill))
        f.write('  <polygon fill="#ffffff" points="%s"/>\n'
                % " ".join("%g,%g" % point for point in points))
        f.write("</svg>\n")


def ico(path, pixels):
    """One 32-bit image with its alpha channel: rows bottom-up in BGRA, then the AND mask
    (all zero: the alpha channel decides)."""
    size = len(pixels)
    xor = b"".join(bytes(v for r, g, b, a in row for v in (b, g, r, a)) for row in reversed(pixels))
    mask = bytes(((size + 31) // 32) * 4 * size)
    info = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + mask
    side = size if size < 256 else 0
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(header + entry + image)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--ico":
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    ico(os.path.join(folder, "kestrun.ico"), arrow_on(GREEN))
    ico(os.path.join(folder, "linked.ico"), square(GREEN))
    ico(os.path.join(folder, "unlinked.ico"), square(RED))
elif __name__ == "__main__":
    png("kestrun.png", arrow_on(GREEN))
    for n in THEME_SIZES:
        png(f"kestrun-{n}.png", arrow_on(GREEN, n))
    svg("kestrun.svg", GREEN)
    png("linked.png", square(GREEN))
    png("unlinked.png", square(RED))
