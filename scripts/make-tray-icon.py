#!/usr/bin/env python3
"""Draws ui/tray-icon.png: the 44x44 grey-with-alpha tray glyph (a rounded
pill holding five level bars), antialiased by 4x4 supersampling."""
import struct
import sys
import zlib

W = H = 44
GREY = 0xBE  # reads on light and dark panels alike


def pill(cx, cy, w, h):
    r = h / 2

    def inside(x, y):
        dx = max(abs(x - cx) - (w / 2 - r), 0)
        dy = abs(y - cy)
        return dx * dx + dy * dy <= r * r
    return inside


def bar(cx, h, half_width=1.6):
    def inside(x, y):
        if abs(x - cx) > half_width:
            return False
        dy = max(abs(y - H / 2) - (h / 2 - half_width), 0)
        dx = abs(x - cx)
        return dx * dx + dy * dy <= half_width * half_width
    return inside


outer, inner = pill(22, 22, 40, 22), pill(22, 22, 34.5, 16.5)
shapes = [lambda x, y: outer(x, y) and not inner(x, y)]
shapes += [bar(c, h) for c, h in [(11, 6), (16.5, 11), (22, 14), (27.5, 9), (33, 5)]]


def coverage(px, py):
    hits = 0
    for i in range(4):
        for j in range(4):
            x, y = px + (i + .5) / 4, py + (j + .5) / 4
            hits += any(s(x, y) for s in shapes)
    return hits / 16


raw = bytearray()
for y in range(H):
    raw.append(0)
    for x in range(W):
        raw += bytes([GREY, round(coverage(x, y) * 255)])


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 4, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))
with open(sys.argv[1] if len(sys.argv) > 1 else 'ui/tray-icon.png', 'wb') as f:
    f.write(png)
