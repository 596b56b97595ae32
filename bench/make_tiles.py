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


def write_image(path, width, height, fmt, rows=None):
    """A noise image of width x height; with rows, a header of that size over
    only the first `rows` rows of raster (an old-style partial render)."""
    magic, maxval, pixel = FORMATS[fmt]
    size = width * (height if rows is None else rows) * pixel
    with open(path, "wb") as out:
        out.write(b"%s\n%d %d\n%d\n" % (magic, width, height, maxval))
        while size > 0:
            out.write(NOISE[:size])
            size -= len(NOISE)


def uneven(total, count):
    """The sizes of count pieces of total cut at i * total // count, as a
    render farm splits a picture."""
    return [(i + 1) * total // count - i * total // count for i in range(count)]


def write_tiles(directory, across, down, width, height, formats, kind="tiles"):
    """kind "tiles": tile-sized files; "strips": full-size headers over only
    each tile's rows; "regions": full-size files, as POV-Ray 3.7 writes a
    region render; "uneven": files cut to size from a picture of width x
    height split at uneven borders."""
    os.makedirs(directory, exist_ok=True)
    for n in range(across * down):
        fmt = formats[n % len(formats)]
        path = os.path.join(directory, "t%05d.pnm" % n)
        if kind == "tiles":
            write_image(path, width, height, fmt)
        elif kind == "uneven":
            write_image(path, uneven(width, across)[n % across], uneven(height, down)[n // across], fmt)
        elif kind == "strips":
            write_image(path, across * width, down * height, fmt, rows=height)
        else:
            write_image(path, across * width, down * height, fmt)


if __name__ == "__main__":
    across, down, width, height = map(int, sys.argv[2:6])
    write_tiles(sys.argv[1], across, down, width, height, sys.argv[6].split(","))
