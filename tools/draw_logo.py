#!/usr/bin/env python3
"""Draws the page's logo, ui/img/nuvela.png: a dark rounded square holding a diamond painted with
the accent gradient, crossed by a wave in the square's colour. 128 x 128 RGBA, 4 x 4 supersampled.
Usage: tools/draw_logo.py [OUT]"""
import math
import struct
import sys
import zlib

SIZE = 128
SUB = 4
MARGIN = 13
CORNER = 22
DARK = (0x11, 0x13, 0x17)
STOPS = [(0.0, (0x67, 0xB8, 0xF5)), (0.30, (0x7F, 0x8C, 0xF0)), (0.55, (0xC0, 0x8B, 0xE8)),
         (0.80, (0xE8, 0x8B, 0xB0)), (1.0, (0xE8, 0xA6, 0x6B))]
CENTRE = SIZE / 2
HALF_DIAGONAL = 37.0
WAVE_HALF_WIDTH = 2.2


def gradient(t):
    t = min(1.0, max(0.0, t))
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return STOPS[-1][1]


def in_rounded_square(x, y):
    lo, hi = MARGIN, SIZE - MARGIN
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + CORNER), hi - CORNER)
    cy = min(max(y, lo + CORNER), hi - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def wave_y(x):
    return CENTRE + 6.5 * math.sin((x - CENTRE) / HALF_DIAGONAL * 1.5 * math.pi)


def sample(x, y):
    """Colour (r, g, b) and coverage (0 or 1) of one sub-pixel."""
    if not in_rounded_square(x, y):
        return (0, 0, 0), 0
    if abs(x - CENTRE) + abs(y - CENTRE) <= HALF_DIAGONAL and abs(y - wave_y(x)) > WAVE_HALF_WIDTH:
        return gradient((x - (CENTRE - HALF_DIAGONAL)) / (2 * HALF_DIAGONAL)), 1
    return DARK, 1


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "ui/img/nuvela.png"
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    colour, c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c:
                        cover += 1
                        for i in range(3):
                            acc[i] += colour[i]
            if cover:
                rows.extend(int(round(a / cover)) for a in acc)
                rows.append(int(round(255 * cover / (SUB * SUB))))
            else:
                rows.extend((0, 0, 0, 0))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
