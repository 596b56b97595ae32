#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Makes the PNG fixtures of tests/png_test.cpp and the bytes each decodes to.

Run from anywhere: ./make_fixtures.py rewrites the files beside it. It needs
Pillow (Debian python3-pil) and, for the cross-check, pngtopam (netpbm); it
runs the system's Python, since Pillow is installed for that one.

Each image NAME.png comes with NAME.raw: its rows as the tool's PNG reader
must give them, one after another, with (grey ? 1 : 3) + (alpha ? 1 : 0)
samples a pixel, one byte a sample at 8 bits or fewer (1, 2 and 4-bit
samples scaled to 8 bits as PNG means them: 1-bit 1 is 255), two bytes most
significant first at 16 bits, a palette expanded to its colours and a tRNS
chunk counted as alpha. The expected bytes come from the pixels the script
made, and each is checked against Pillow's decoding of the written file (where
Pillow keeps the full depth) and against pngtopam's, so that neither this
script's own PNG writer nor Pillow alone decides what a file means.

Pillow writes what it can (1 and 8-bit grey, 16-bit grey, 8-bit RGB, grey and
alpha, RGBA, palettes with and without transparency, tRNS for grey and RGB,
and the colour chunks); the rest (2 and 4-bit grey, 16-bit colour and alpha,
Adam7 interlacing) and the damaged files come from the small writer below.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

from PIL import Image, PngImagePlugin

HERE = os.path.dirname(os.path.abspath(__file__))
# An odd width, so that rows of 1, 2 and 4-bit samples end inside a byte.
WIDTH, HEIGHT = 13, 9

rng = random.Random(24)


def samples(count, maxval):
    """count samples from 0 to maxval, both ends among the first two."""
    values = [rng.randrange(maxval + 1) for _ in range(count)]
    values[0], values[1] = 0, maxval
    return values


def be16(values):
    return b"".join(struct.pack(">H", v) for v in values)


# --- a small PNG writer, for what Pillow cannot write -----------------------

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(width, height, depth, colour_type, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace))


def pack_row(values, depth):
    """One row of samples as PNG stores them (filter type 0 not included)."""
    if depth == 16:
        return be16(values)
    if depth == 8:
        return bytes(values)
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def idat_chunks(stream, size):
    return b"".join(chunk(b"IDAT", stream[i:i + size]) for i in range(0, len(stream), size))


def png_file(width, height, depth, colour_type, rows, before=b"", idat_size=1 << 20, level=6):
    """rows: lists of samples, channels interleaved."""
    raw = b"".join(b"\0" + pack_row(r, depth) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + ihdr(width, height, depth, colour_type) + before +
            idat_chunks(zlib.compress(raw, level), idat_size) + chunk(b"IEND", b""))


def adam7_file(width, height, rows, channels):
    """An 8-bit Adam7 image; rows hold channels samples a pixel."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        for y in range(y0, height, dy):
            line = []
            for x in range(x0, width, dx):
                line += rows[y][x * channels:(x + 1) * channels]
            if line:
                raw += b"\0" + bytes(line)
    colour_type = {1: 0, 3: 2}[channels]
    return (b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, colour_type, 1) +
            idat_chunks(zlib.compress(raw), 1 << 20) + chunk(b"IEND", b""))


# --- the expected bytes ------------------------------------------------------

def expected_bytes(rows, depth):
    if depth == 16:
        return b"".join(be16(r) for r in rows)
    scale = 255 // ((1 << depth) - 1)
    return b"".join(bytes(v * scale for v in r) for r in rows)


def with_alpha(rows, channels, alpha_of):
    """rows of channels samples a pixel, each pixel followed by alpha_of(pixel)."""
    out = []
    for r in rows:
        line = []
        for x in range(0, len(r), channels):
            pixel = r[x:x + channels]
            line += pixel + [alpha_of(pixel)]
        out.append(line)
    return out


# --- the cross-checks --------------------------------------------------------

def pillow_bytes(path):
    """What Pillow decodes, in the reader's layout, or None where Pillow
    drops bits (16-bit colour or alpha) or means 2 and 4-bit tRNS otherwise."""
    im = Image.open(path)
    info = dict(im.info)
    with open(path, "rb") as f:
        head = f.read(33)
    depth, colour_type = head[24], head[25]
    if depth == 16 and colour_type != 0:
        return None
    has_trns = "transparency" in info
    if colour_type == 3:
        im = im.convert("RGBA" if has_trns else "RGB")
    elif colour_type == 0 and has_trns:
        if depth < 8:
            return None
        if depth == 16:
            values = list(im.getdata())
            key = info["transparency"]
            return b"".join(struct.pack(">HH", v, 0 if v == key else 65535) for v in values)
        im = im.convert("LA")
    elif colour_type == 2 and has_trns:
        im = im.convert("RGBA")
    if im.mode == "1":
        return bytes(255 if v else 0 for v in im.getdata())
    if im.mode in ("I", "I;16", "I;16B"):
        return be16(list(im.getdata()))
    return im.tobytes()


def has_alpha(path):
    with open(path, "rb") as f:
        png = f.read()
    return png[25] in (4, 6) or b"tRNS" in png[:png.index(b"IDAT")]


def pam_bytes(path):
    """What pngtopam decodes, in the reader's layout. It always gives an
    alpha channel, which is dropped where the file has none."""
    if not shutil.which("pngtopam"):
        return None
    with open(path, "rb") as f:
        png = f.read()
    if png[25] == 2 and b"tRNS" in png:
        return None  # pngtopam 11.01 leaves the pixels of an RGB tRNS key opaque
    pam = subprocess.run(["pngtopam", "-alphapam", path], check=True, capture_output=True).stdout
    header, _, raster = pam.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if b" " in line)
    maxval, depth = int(fields[b"MAXVAL"]), int(fields[b"DEPTH"])
    size = 2 if maxval > 255 else 1
    if not has_alpha(path):
        pixel = depth * size
        raster = b"".join(raster[i:i + pixel - size] for i in range(0, len(raster), pixel))
    if maxval > 255:
        return raster
    return bytes(v * (255 // maxval) for v in raster)


def check(name, expected):
    path = os.path.join(HERE, name + ".png")
    checked = 0
    for decoder, got in (("Pillow", pillow_bytes(path)), ("pngtopam", pam_bytes(path))):
        if got is not None and got != expected:
            sys.exit(f"{name}: {decoder} decodes other pixels than expected")
        checked += got is not None
    if not checked:
        sys.exit(f"{name}: no decoder checked it")


def write(name, png, expected=None):
    with open(os.path.join(HERE, name + ".png"), "wb") as f:
        f.write(png)
    if expected is not None:
        with open(os.path.join(HERE, name + ".raw"), "wb") as f:
            f.write(expected)
        check(name, expected)


def save_pillow(name, im, expected, **params):
    path = os.path.join(HERE, name + ".png")
    im.save(path, compress_level=6, **params)
    with open(os.path.join(HERE, name + ".raw"), "wb") as f:
        f.write(expected)
    check(name, expected)


def rows_of(channels, maxval, width=WIDTH, height=HEIGHT):
    return [samples(width * channels, maxval) for _ in range(height)]


def flat(rows):
    return [v for r in rows for v in r]


def main():
    for old in os.listdir(HERE):
        if old.endswith((".png", ".raw")):
            os.remove(os.path.join(HERE, old))

    # Grey at every depth.
    rows = rows_of(1, 1)
    im = Image.new("1", (WIDTH, HEIGHT))
    im.putdata([255 * v for v in flat(rows)])
    save_pillow("grey1", im, expected_bytes(rows, 1))
    for depth in (2, 4):
        rows = rows_of(1, (1 << depth) - 1)
        write(f"grey{depth}", png_file(WIDTH, HEIGHT, depth, 0, rows), expected_bytes(rows, depth))
    rows = rows_of(1, 255)
    im = Image.new("L", (WIDTH, HEIGHT))
    im.putdata(flat(rows))
    save_pillow("grey8", im, expected_bytes(rows, 8))
    rows = rows_of(1, 65535)
    im = Image.new("I;16", (WIDTH, HEIGHT))
    im.putdata(flat(rows))
    save_pillow("grey16", im, expected_bytes(rows, 16))

    # Grey with a tRNS chunk: the key is matched before the samples are
    # scaled, so a 2-bit key of 2 makes the pixels of 2 (170 once scaled)
    # transparent.
    rows = rows_of(1, 255)
    key = rows[0][5]
    im = Image.new("L", (WIDTH, HEIGHT))
    im.putdata(flat(rows))
    save_pillow("grey8_trns", im, expected_bytes(with_alpha(rows, 1, lambda p: 0 if p[0] == key else 255), 8),
                transparency=key)
    rows = rows_of(1, 3)
    write("grey2_trns", png_file(WIDTH, HEIGHT, 2, 0, rows, chunk(b"tRNS", struct.pack(">H", 2))),
          b"".join(bytes(b for v in r for b in (v * 85, 0 if v == 2 else 255)) for r in rows))
    rows = rows_of(1, 65535)
    key = rows[3][4]
    write("grey16_trns", png_file(WIDTH, HEIGHT, 16, 0, rows, chunk(b"tRNS", struct.pack(">H", key))),
          expected_bytes(with_alpha(rows, 1, lambda p: 0 if p[0] == key else 65535), 16))

    # RGB.
    rows = rows_of(3, 255)
    im = Image.frombytes("RGB", (WIDTH, HEIGHT), bytes(flat(rows)))
    save_pillow("rgb8", im, expected_bytes(rows, 8))
    key = tuple(rows[2][6:9])
    save_pillow("rgb8_trns", im, expected_bytes(with_alpha(rows, 3, lambda p: 0 if tuple(p) == key else 255), 8),
                transparency=key)
    rows = rows_of(3, 65535)
    write("rgb16", png_file(WIDTH, HEIGHT, 16, 2, rows), expected_bytes(rows, 16))

    # Palettes: 8-bit with 200 colours and no tRNS; 4-bit with 12 colours and
    # a tRNS shorter than the palette (the entries behind it are opaque); a
    # 2-bit one.
    for name, colours, alphas in (("pal8", 200, None), ("pal4_trns", 12, [0, 128, 255, 7, 64]), ("pal2", 4, None)):
        palette = samples(colours * 3, 255)
        indices = [rng.randrange(colours) for _ in range(WIDTH * HEIGHT)]
        indices[0], indices[1] = 0, colours - 1
        im = Image.new("P", (WIDTH, HEIGHT))
        im.putpalette(palette)
        im.putdata(indices)
        params = {"bits": colours.bit_length() if colours > 4 else 2} if colours <= 16 else {}
        if alphas is not None:
            params["transparency"] = bytes(alphas)
        pixels = []
        for i in indices:
            pixels += palette[3 * i:3 * i + 3]
            if alphas is not None:
                pixels.append(alphas[i] if i < len(alphas) else 255)
        save_pillow(name, im, bytes(pixels), **params)

    # Grey and alpha, RGBA.
    rows = rows_of(2, 255)
    save_pillow("ga8", Image.frombytes("LA", (WIDTH, HEIGHT), bytes(flat(rows))), expected_bytes(rows, 8))
    rows = rows_of(2, 65535)
    write("ga16", png_file(WIDTH, HEIGHT, 16, 4, rows), expected_bytes(rows, 16))
    rows = rows_of(4, 255)
    save_pillow("rgba8", Image.frombytes("RGBA", (WIDTH, HEIGHT), bytes(flat(rows))), expected_bytes(rows, 8))
    rows = rows_of(4, 65535)
    write("rgba16", png_file(WIDTH, HEIGHT, 16, 6, rows), expected_bytes(rows, 16))

    # Interlaced: a valid Adam7 image, refused for its interlacing alone.
    rows = rows_of(3, 255)
    write("interlaced", adam7_file(WIDTH, HEIGHT, rows, 3), expected_bytes(rows, 8))
    os.remove(os.path.join(HERE, "interlaced.raw"))  # checked, but never decoded by the tool

    # The colour chunks of a first input, with text chunks that are never
    # copied: gAMA, cHRM and sRGB; and gAMA with an RGB and a grey ICC profile.
    rows = rows_of(3, 255)
    im = Image.frombytes("RGB", (WIDTH, HEIGHT), bytes(flat(rows)))
    info = PngImagePlugin.PngInfo()
    info.add(b"gAMA", struct.pack(">I", 45455))
    info.add(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))
    info.add(b"sRGB", b"\x01")
    info.add_text("Software", "make_fixtures.py")
    info.add_text("Comment", "compressed text", zip=True)
    save_pillow("chunks_srgb", im, expected_bytes(rows, 8), pnginfo=info)
    for name, space in (("chunks_iccp_rgb", b"RGB "), ("chunks_iccp_grey", b"GRAY")):
        profile = bytearray(132)
        profile[0:4] = struct.pack(">I", len(profile))
        profile[12:16] = b"mntr"
        profile[16:20] = space
        profile[20:24] = b"XYZ "
        profile[36:40] = b"acsp"
        info = PngImagePlugin.PngInfo()
        info.add(b"gAMA", struct.pack(">I", 100000))
        info.add_text("Software", "make_fixtures.py")
        save_pillow(name, im, expected_bytes(rows, 8), pnginfo=info, icc_profile=bytes(profile))

    # Damage. A bigger image whose IDAT stream is split into 256-byte chunks,
    # so that a cut falls after some whole chunks; its rows are noise, so the
    # stream is about as long as the raster.
    width, height = 40, 30
    rows = rows_of(3, 255, width, height)
    good = png_file(width, height, 8, 2, rows, idat_size=256)
    write("multi_idat", good, expected_bytes(rows, 8))
    first_idat = good.index(b"IDAT") - 4
    iend = good.rindex(b"IEND") - 4
    # Cut in the middle of the IDAT stream, inside a chunk's data: the rows
    # it holds are those of multi_idat.
    write("truncated", good[:(first_idat + iend) // 2 + 100])
    # Cut behind the last IDAT chunk: every row is there, the IEND is not.
    write("no_iend", good[:iend])
    # Cut inside the chunks before the image data.
    write("truncated_header", good[:40])
    # A wrong CRC on the third IDAT chunk; on the last one.
    third = first_idat + 2 * (256 + 12)
    bad = bytearray(good)
    bad[third + 8 + 256] ^= 0x01
    write("bad_crc", bytes(bad))
    bad = bytearray(good)
    bad[iend - 1] ^= 0x01
    write("bad_crc_last", bytes(bad))
    # The first deflate block's type set to 3, which zlib refuses, under a
    # right CRC.
    stream = bytearray(zlib.compress(b"".join(b"\0" + bytes(r) for r in rows), 6))
    stream[2] |= 0x06
    write("bad_zlib", b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) + idat_chunks(bytes(stream), 256) +
          chunk(b"IEND", b""))
    # A zlib stream that ends before the last row, in a complete file.
    short = zlib.compress(b"".join(b"\0" + bytes(r) for r in rows[:-1]), 6)
    write("idat_short", b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) + idat_chunks(short, 256) +
          chunk(b"IEND", b""))
    # A row with filter type 5.
    raw = bytearray(b"".join(b"\0" + bytes(r) for r in rows))
    raw[10 * (width * 3 + 1)] = 5
    write("bad_filter", b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) +
          idat_chunks(zlib.compress(bytes(raw)), 256) + chunk(b"IEND", b""))
    # An unknown critical chunk before the image data.
    write("bad_chunk", b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) + chunk(b"ZZZZ", b"data") +
          idat_chunks(zlib.compress(b"".join(b"\0" + bytes(r) for r in rows)), 256) + chunk(b"IEND", b""))
    # A text chunk with a wrong CRC before the image data.
    text = bytearray(chunk(b"tEXt", b"Comment\0damaged"))
    text[-1] ^= 0x01
    write("bad_crc_text", b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) + bytes(text) +
          idat_chunks(zlib.compress(b"".join(b"\0" + bytes(r) for r in rows)), 256) + chunk(b"IEND", b""))
    # A palette index behind the palette's end.
    indices = [[rng.randrange(4) for _ in range(WIDTH)] for _ in range(HEIGHT)]
    indices[4][7] = 9
    write("bad_index", png_file(WIDTH, HEIGHT, 4, 3, indices, chunk(b"PLTE", bytes(samples(12, 255)))))
    # A zTXt chunk of 17 MiB, beyond the limit of what the chunks before the
    # image data may hold, in 17 KiB.
    bomb = chunk(b"zTXt", b"Comment\0\0" + zlib.compress(bytes(17 << 20), 9))
    write("ztxt_bomb", b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) + bomb +
          idat_chunks(zlib.compress(b"".join(b"\0" + bytes(r) for r in rows)), 256) + chunk(b"IEND", b""))
    # Sizes a PNG cannot have: a width of 2^31, under a right CRC.
    head = struct.pack(">IIBBBBB", 1 << 31, 1, 8, 0, 0, 0, 0)
    write("wide", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IEND", b""))
    # A palette of 2 entries and a pixel of index 2, the first behind its end.
    indices = [[rng.randrange(2) for _ in range(WIDTH)] for _ in range(HEIGHT)]
    indices[6][3] = 2
    write("bad_index_at_count", png_file(WIDTH, HEIGHT, 2, 3, indices, chunk(b"PLTE", bytes(samples(6, 255)))))
    # A 1 x 6 grey image stored uncompressed in IDAT chunks of one byte each,
    # cut behind the chunk of the last row's filter byte: 5 whole rows, one
    # pixel missing.
    good = png_file(1, 6, 8, 0, [[rng.randrange(256)] for _ in range(6)], idat_size=1, level=0)
    stream_bytes = 2 + 5 + 5 * 2 + 1  # zlib header, stored block header, 5 rows, a filter byte
    write("one_row_short", good[:good.index(b"IDAT") - 4 + stream_bytes * 13])


if __name__ == "__main__":
    main()
