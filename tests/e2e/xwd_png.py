#!/usr/bin/env python3
"""Turns the XWD frame buffer of a private Xvfb (its -fbdir file) into a PNG.

    xwd_png.py <Xvfb_screen0> <out.png> [<x> <y> <width> <height>]

Reads the 32-bit TrueColor dumps Xvfb writes (depth 24); prints the number of
distinct colours, so a caller can tell a drawn window from an empty screen.
With a box, a second line tells what the box shows: the number of distinct
colours in it, the percentage of its pixels that have its most common colour,
and that colour as RRGGBB, so a caller can tell a surface's fill from the empty
(black) screen around it.
"""
import struct
import sys
import zlib


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 100:
        raise SystemExit("xwd_png: not an XWD file")
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if version != 7 or bits_per_pixel != 32:
        raise SystemExit(f"xwd_png: version {version}, {bits_per_pixel} bits per pixel not supported")
    start = header_size + ncolors * 12
    if len(data) < start + height * bytes_per_line:
        raise SystemExit("xwd_png: the file ends before its pixels")
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    endian = "<" if byte_order == 0 else ">"
    rows = []
    colours = set()
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
        pixels = struct.unpack(f"{endian}{width}I", line)
        row = bytearray(b"\0")
        for p in pixels:
            rgb = tuple((p & m) >> s for m, s in zip(masks, shifts))
            row += bytes(rgb)
        colours.update(pixels)
        rows.append(bytes(row))
    return width, height, b"".join(rows), len(colours)


def box_summary(width, raw, x, y, w, h):
    """(distinct colours, percentage of the most common one, it as RRGGBB) in a box of the raw rows."""
    counts = {}
    stride = 1 + width * 3
    for row in range(y, y + h):
        line = raw[row * stride + 1 + x * 3:row * stride + 1 + (x + w) * 3]
        for i in range(0, len(line), 3):
            pixel = line[i:i + 3]
            counts[pixel] = counts.get(pixel, 0) + 1
    common, count = max(counts.items(), key=lambda item: item[1])
    return len(counts), 100 * count // (w * h), common.hex()


def write_png(path, width, height, raw):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 7):
        raise SystemExit("usage: xwd_png.py <xwd file> <png file> [<x> <y> <width> <height>]")
    w, h, raw, count = read_xwd(sys.argv[1])
    write_png(sys.argv[2], w, h, raw)
    print(count)
    if len(sys.argv) == 7:
        bx, by, bw, bh = (int(v) for v in sys.argv[3:7])
        if bw <= 0 or bh <= 0 or bx < 0 or by < 0 or bx + bw > w or by + bh > h:
            raise SystemExit("xwd_png: the box is not inside the screen")
        print(*box_summary(w, raw, bx, by, bw, bh))
