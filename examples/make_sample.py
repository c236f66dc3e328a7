#!/usr/bin/env python3
"""Writes examples/sample.bmp: a 96 x 64 24-bit BMP with colour bands and a grid, small enough
to keep in the repository and varied enough that a crop of it is easy to check by eye."""
import pathlib
import struct

WIDTH, HEIGHT = 96, 64


def pixel(x, y):
    """Blue, green, red of image pixel (x, y), y = 0 being the top row."""
    if x % 16 == 0 or y % 16 == 0:
        return (40, 40, 40)
    return (255 * y // (HEIGHT - 1), 255 * x // (WIDTH - 1), 255 - 255 * x // (WIDTH - 1))


def main():
    stride = (WIDTH * 24 + 31) // 32 * 4
    rows = bytearray()
    for y in reversed(range(HEIGHT)):  # bottom row first
        row = bytearray()
        for x in range(WIDTH):
            row += bytes(pixel(x, y))
        rows += row + bytes(stride - len(row))
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    header = b"BM" + struct.pack("<IHHI", 14 + len(info) + len(rows), 0, 0, 14 + len(info))
    path = pathlib.Path(__file__).with_name("sample.bmp")
    path.write_bytes(header + info + rows)


if __name__ == "__main__":
    main()
