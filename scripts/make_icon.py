#!/usr/bin/env python3
"""Draws the driver's icon (a video camera, 32 x 32 pixels, 16 colours) and writes it
as an .ico file: src/dialogs/zelvcap.ico. The .ico is committed; run this by hand only
to change the picture.

An .ico holds one directory entry and one device-independent bitmap: a 40-byte
BITMAPINFOHEADER whose height counts both masks (64), the 16-colour palette, the
colour bits (4 per pixel, rows bottom-up, each row a multiple of 4 bytes) and the
transparency mask (1 bit per pixel, 1 = transparent).
"""
import struct
import sys
from pathlib import Path

SIZE = 32
# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DARK_GREY, LIGHT_GREY, WHITE = 0, 8, 7, 15
NAVY, BLUE, TEAL, AQUA, RED = 4, 12, 6, 14, 9


def draw():
    """Answers 32 rows of 32 palette indices, None where the icon is transparent."""
    pixels = [[None] * SIZE for _ in range(SIZE)]

    def put(x, y, colour):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            pixels[y][x] = colour

    def disc(cx, cy, r, colour):
        for y in range(SIZE):
            for x in range(SIZE):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    put(x, y, colour)

    def box(x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                put(x, y, colour)

    # Two film reels on top, each with a hub.
    for cx in (8, 18):
        disc(cx, 7, 5.2, BLACK)
        disc(cx, 7, 4.2, DARK_GREY)
        disc(cx, 7, 1.5, LIGHT_GREY)
    # The body, outlined, with a light edge at its top.
    box(2, 13, 23, 27, BLACK)
    box(3, 14, 22, 26, BLUE)
    box(3, 14, 22, 14, AQUA)
    box(3, 26, 22, 26, NAVY)
    # The lens hood, widening towards the front.
    for i, x in enumerate(range(24, 31)):
        box(x, 17 - i // 2, x, 23 + i // 2, BLACK if x in (24, 30) else DARK_GREY)
        put(x, 17 - i // 2, BLACK)
        put(x, 23 + i // 2, BLACK)
    box(27, 18, 29, 22, TEAL)
    box(28, 19, 29, 20, AQUA)
    # The recording light and a label plate.
    disc(6, 18, 1.5, RED)
    put(5, 17, WHITE)
    box(10, 21, 19, 23, LIGHT_GREY)
    box(11, 22, 18, 22, WHITE)
    return pixels


def ico_bytes(pixels):
    colour_row = SIZE // 2            # 16 bytes: two pixels per byte
    mask_row = 4                      # 32 bits, already a multiple of 4 bytes
    colour_bits = bytearray()
    mask_bits = bytearray()
    for y in reversed(range(SIZE)):   # bottom-up
        row = pixels[y]
        for x in range(0, SIZE, 2):
            hi, lo = row[x] or 0, row[x + 1] or 0
            colour_bits.append((hi << 4) | lo)
        bits = 0
        for x in range(SIZE):
            bits = (bits << 1) | (1 if row[x] is None else 0)
        mask_bits += bits.to_bytes(mask_row, "big")
    assert len(colour_bits) == colour_row * SIZE
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    image_size = len(colour_bits) + len(mask_bits)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, image_size, 0, 0, 16, 0)
    image = header + palette + bytes(colour_bits) + bytes(mask_bits)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    pixels = draw()
    for row in pixels:  # a preview, one character per pixel
        print("".join("." if p is None else "0123456789ABCDEF"[p] for p in row))
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/dialogs/zelvcap.ico"
    out.write_bytes(ico_bytes(pixels))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
