#!/usr/bin/env python3
"""Writes benchmark tiles: make_tiles.py DIR ACROSS DOWN WIDTH HEIGHT FORMATS

FORMATS is a comma-separated list (grey8, grey16, rgb8, rgb16) used in turn,
tile after tile. Tiles are named t00000.pnm, t00001.pnm, ... in row order.
"""
import os
import sys

FORMATS = {"grey8": (b"P5", 255, 1), "grey16": (b"P5", 65535, 2),
           "rgb8": (b"P6", 255, 3), "rgb16": (b"P6", 65535, 6)}
NOISE = os.urandom(1 << 20)


def write_image(path, width, height, fmt):
    magic, maxval, pixel = FORMATS[fmt]
    size = width * height * pixel
    with open(path, "wb") as out:
        out.write(b"%s\n%d %d\n%d\n" % (magic, width, height, maxval))
        while size > 0:
            out.write(NOISE[:size])
            size -= len(NOISE)


def write_tiles(directory, across, down, width, height, formats):
    os.makedirs(directory, exist_ok=True)
    for n in range(across * down):
        write_image(os.path.join(directory, "t%05d.pnm" % n), width, height, formats[n % len(formats)])


if __name__ == "__main__":
    across, down, width, height = map(int, sys.argv[2:6])
    write_tiles(sys.argv[1], across, down, width, height, sys.argv[6].split(","))
