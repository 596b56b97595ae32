#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes benchmark tiles: make_tiles.py DIR ACROSS DOWN WIDTH HEIGHT FORMATS [KIND]

FORMATS is a comma-separated list (grey8, grey16, rgb8, rgb16) used in turn,
tile after tile. Tiles are named t00000.pnm, t00001.pnm, ... in row order.
KIND is tiles (the default), uneven, strips or regions (see write_tiles).

Headers are written as the tools that make such files write them: tiles cut
to size bare, as Netpbm's pamdice and pamcut write them ("P6\n256 256\n255\n"),
and so are the old-style strips; full-size region renders as POV-Ray 3.7
writes them, with its comment lines after the magic number (124 bytes from
the packaged 3.7.0.10), which move the raster off the alignment a bare
header gives it.
"""
import functools
import os
import shutil
import subprocess
import sys
import tempfile

FORMATS = {"grey8": (b"P5", 255, 1), "grey16": (b"P5", 65535, 2),
           "rgb8": (b"P6", 255, 3), "rgb16": (b"P6", 65535, 6)}
NOISE = os.urandom(1 << 20)


@functools.lru_cache(maxsize=None)
def povray_comments():
    """The comment lines POV-Ray 3.7 writes between the magic number and the
    size of a PPM, taken from a render of an empty scene by the installed
    povray; where it is missing, blank comment lines of the lengths the
    packaged 3.7.0.10 writes (40, 36, 32 and 16 bytes)."""
    if shutil.which("povray"):
        with tempfile.TemporaryDirectory(prefix="panquilt-pov-") as scratch:
            with open(os.path.join(scratch, "empty.pov"), "w") as scene:
                scene.write("camera { location <0, 0, -1> look_at 0 }\n")
            subprocess.run(["povray", "-D", "-GA", "+Iempty.pov", "+Oregion.ppm", "+FP", "+W2", "+H2",
                            "+SR1", "+ER1"], cwd=scratch, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                with open(os.path.join(scratch, "region.ppm"), "rb") as render:
                    lines = render.read(4096).split(b"\n")
            except OSError:
                lines = []
            comments = [line + b"\n" for line in lines[1:] if line.startswith(b"#")]
            if lines and lines[0] == b"P6" and comments:
                return b"".join(comments)
    return b"".join(b"#" + b" " * (length - 2) + b"\n" for length in (40, 36, 32, 16))


def write_image(path, width, height, fmt, rows=None, comments=b""):
    """A noise image of width x height; with rows, a header of that size over
    only the first `rows` rows of raster (an old-style partial render); with
    comments, those lines after the magic number."""
    magic, maxval, pixel = FORMATS[fmt]
    size = width * (height if rows is None else rows) * pixel
    with open(path, "wb") as out:
        out.write(b"%s\n%s%d %d\n%d\n" % (magic, comments, width, height, maxval))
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
            write_image(path, across * width, down * height, fmt, comments=povray_comments())


if __name__ == "__main__":
    across, down, width, height = map(int, sys.argv[2:6])
    write_tiles(sys.argv[1], across, down, width, height, sys.argv[6].split(","), *sys.argv[7:8])
