#!/usr/bin/env python3
"""Draws the program's icon, a page dropping into an archive box, into app/FileProcessor.ico.

The icon is committed; run this only to change it: python3 scripts/make-icon.py
Each size is drawn from the same shapes with 4x4 supersampling. The small ones are stored as a
32-bit image with alpha and the 1-bit mask that old shells use; 256 px as PNG, as Windows Vista
and later expect for that size (a bitmap of it would be 264 KiB).
"""
import pathlib
import struct
import zlib

SIZES = (16, 32, 48, 256)
PNG_FROM = 256
SAMPLES = 4

PAGE = (0xFF, 0xFF, 0xFF)
PAGE_EDGE = (0x6B, 0x77, 0x8A)
TEXT = (0x9A, 0xA5, 0xB5)
BOX = (0x2F, 0x6F, 0xB3)
BOX_RIM = (0x1F, 0x4E, 0x82)
LABEL = (0xA8, 0xCB, 0xEE)


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def colour_at(x, y):
    """The colour at a point of the unit square (y grows downwards), or None where transparent."""
    # Later shapes lie in front of earlier ones: the box hides the page's lower half.
    if in_rounded_rect(x, y, 0.10, 0.50, 0.90, 0.94, 0.08):
        if y < 0.60:
            return BOX_RIM
        if in_rounded_rect(x, y, 0.36, 0.68, 0.64, 0.78, 0.03):
            return LABEL
        return BOX
    if in_rounded_rect(x, y, 0.24, 0.04, 0.76, 0.70, 0.04):
        if not in_rounded_rect(x, y, 0.29, 0.09, 0.71, 0.70, 0.02):
            return PAGE_EDGE
        for line_top in (0.17, 0.28, 0.39):
            if 0.35 <= x <= 0.65 and line_top <= y <= line_top + 0.05:
                return TEXT
        return PAGE
    return None


def pixels(size):
    """Rows top to bottom of (blue, green, red, alpha), straight (not premultiplied) alpha."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        covered += 1
                        total = [t + v for t, v in zip(total, c)]
            if covered:
                r, g, b = (round(t / covered) for t in total)
                row.append((b, g, r, round(255 * covered / SAMPLES**2)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def image(size):
    rows = pixels(size)
    colour = b"".join(bytes(p) for row in reversed(rows) for p in row)
    mask_stride = (size + 31) // 32 * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for px, p in enumerate(row):
            if p[3] == 0:
                bits[px // 8] |= 0x80 >> (px % 8)
        mask += bytes(bits)
    # The height counts the colour image and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + mask


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    # Filter type 0 before each row; RGBA, 8 bits a channel.
    raw = b"".join(b"\0" + b"".join(bytes((r, g, b, a)) for b, g, r, a in row) for row in pixels(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    images = [png(s) if s >= PNG_FROM else image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        # A width or height of 256 is written as 0.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    target = pathlib.Path(__file__).resolve().parent.parent / "app" / "FileProcessor.ico"
    target.write_bytes(out)
    print(f"{target}: {len(out)} bytes")


if __name__ == "__main__":
    main()
