#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of PNG tiles and PNG output, in the rounds of bench/run.py.

The tiles are POV-Ray 3.7 renders of examples/scene.pov written as PNG
(+FN8, as a render farm's nodes write them by default), made once into a
cache directory:

  P  9x9 uneven tiles of an 8191x8191 render, cut at i * 8191 / 9 by Pillow
     (zlib level 6, its adaptive filters), joined with lists;
  R  4x4 full-size region renders of 4096x4096 (each the whole picture with
     its region in place, the rest black).

For each, panquilt joins them into a PPM (standard output into a new file)
and into a PNG (-o); cat reads the tiles, the base of the ratios; `vips
arrayjoin` (--across, into a .v file) and `convert` (+append, -append, into a
PPM) join the same files, for R the whole files, not the cells, since they
cannot take a region from a render: what counts is the time until the image
is there. For R, whose renders appended exceed Debian's ImageMagick policy,
convert lays them over each other instead (-compose lighten -composite, one
by one), which makes the image itself. pnmtopng -compression 6 encodes panquilt's joined PPM at the same
level as panquilt's PNG output, and panquilt also joins the tiles converted
to PPM into a PNG, to time the writing alone. A line below the table gives the ratios
that count: the peers' cpu time to panquilt's into a PPM (at least 2), and
panquilt's into a PNG to pnmtopng's (at most 1.1), each with the peak memory.

Usage: bench/png.py [--panquilt build/panquilt] [--runs 5] [--warmup 1]
                    [--cache DIR] [--only P,R] [--no-peers] [--json FILE]
The cache (default /tmp/panquilt-png-bench) keeps the renders between runs;
remove it to render them again.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

SCENE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "scene.pov")
PILLOW = "/usr/bin/python3"  # Debian's Python, which has Pillow (python3-pil)

CUT = """
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
whole, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
image = Image.open(whole)
image.load()
width, height = image.size
xs = [i * width // n for i in range(n + 1)]
ys = [i * height // n for i in range(n + 1)]
for r in range(n):
    for c in range(n):
        image.crop((xs[c], ys[r], xs[c + 1], ys[r + 1])).save("%s/t%03d.png" % (out, r * n + c), compress_level=6)
"""


def uneven(total, count):
    return [(i + 1) * total // count - i * total // count for i in range(count)]


def povray(args, cwd):
    subprocess.run(["povray", SCENE, "-A", "-D", "+FN8"] + args, cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_tiles(key, cache):
    """The tiles of workload key in the cache, rendered when missing."""
    folder = os.path.join(cache, key)
    done = os.path.join(folder, "done")
    if os.path.exists(done):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    if key == "P":
        povray(["+W8191", "+H8191", "+O" + os.path.join(cache, "whole-8191.png")], folder)
        subprocess.run([PILLOW, "-c", CUT, os.path.join(cache, "whole-8191.png"), folder, "9"], check=True)
        os.remove(os.path.join(cache, "whole-8191.png"))
    else:
        for n in range(16):
            row, col = divmod(n, 4)
            povray(["+W4096", "+H4096", "+SC%d" % (col * 1024 + 1), "+EC%d" % (col * 1024 + 1024),
                    "+SR%d" % (row * 1024 + 1), "+ER%d" % (row * 1024 + 1024),
                    "+O" + os.path.join(folder, "t%03d.png" % n)], folder)
    open(done, "w").close()
    return folder


def ppm_copies(folder, names):
    """The tiles of folder as PPM, beside it, made with pngtopnm once."""
    ppm = folder + "-ppm"
    os.makedirs(ppm, exist_ok=True)
    copies = []
    for name in names:
        copy = os.path.join(ppm, name[:-4] + ".ppm")
        if not os.path.exists(copy):
            with open(copy + ".part", "wb") as out:
                subprocess.run(["pngtopnm", os.path.join(folder, name)], stdout=out, stderr=subprocess.DEVNULL,
                               check=True)
            os.rename(copy + ".part", copy)
        copies.append(copy)
    return copies


def commands(key, folder, binary, peers, root):
    names = sorted(f for f in os.listdir(folder) if f.endswith(".png"))
    tiles = [os.path.join(folder, f) for f in names]
    across = 9 if key == "P" else 4
    geometry = ("%s:%s" % (",".join(map(str, uneven(8191, 9))), ",".join(map(str, uneven(8191, 9))))
                if key == "P" else "1024:1024")
    joined = os.path.join(root, "joined-%s.ppm" % key)
    subprocess.run([binary, "-q", "-g", geometry] + tiles + ["-o", joined], check=True)
    # The harness names each output out<n>.ppm: a shell that execs the tool
    # (so that the time and the peak are the tool's) puts that name with a
    # suffix of its own in place of the word {OUT}.
    def suffixed(argv, suffix):
        script = ('out=$1.%s; shift; for a; do [ "$a" = "{OUT}" ] && a=$out; set -- "$@" "$a"; shift; done; '
                  'exec "$@"' % suffix)
        return ["sh", "-c", script, "sh", "{out}"] + argv

    result = [run.Command("panquilt", [binary, "-g", geometry] + tiles),
              run.Command("cat", ["cat"] + tiles, check=False),
              run.Command("panquilt -o .png", suffixed([binary, "-g", geometry] + tiles + ["-o", "{OUT}"], "png"),
                          check=False),
              run.Command("pnmtopng -compression 6", ["pnmtopng", "-compression", "6", joined], check=False,
                          peer=True)]
    # The same tiles as PPM: the cost of writing the PNG alone, beside
    # pnmtopng's, with no PNG to decode.
    ppm_tiles = ppm_copies(folder, names)
    result.append(run.Command("panquilt -o .png, PPM tiles",
                              suffixed([binary, "-g", geometry] + ppm_tiles + ["-o", "{OUT}"], "png"), check=False))
    if peers and shutil.which("vips"):
        result.append(run.Command("vips arrayjoin", suffixed(["vips", "arrayjoin", " ".join(names), "{OUT}",
                                                              "--across", str(across)], "v"),
                                  cwd=folder, check=False, peer=True))
    if peers and os.path.exists("/usr/bin/convert") and key == "P":
        argv = ["/usr/bin/convert"]
        for r in range(across):
            argv += ["("] + tiles[r * across:(r + 1) * across] + ["+append", ")"]
        result.append(run.Command("convert +append -append", argv + ["-append", "{out}"], peer=True))
    elif peers and os.path.exists("/usr/bin/convert"):
        # Appended, the 16 renders would make a 16384x16384 picture, beyond
        # the width and height that Debian's ImageMagick policy allows, and
        # all 16 at once are beyond its cache. Laid over each other one by
        # one, keeping the lighter pixel (each is black outside its region),
        # they make the image, two renders in memory at a time.
        argv = ["/usr/bin/convert", tiles[0]]
        for tile in tiles[1:]:
            argv += [tile, "-compose", "lighten", "-composite"]
        result.append(run.Command("convert -compose lighten", argv + ["{out}"], peer=True))
    return result, joined


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panquilt", default="build/panquilt")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--cache", default="/tmp/panquilt-png-bench")
    parser.add_argument("--only", default="P,R")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--json", default="")
    args = parser.parse_args()
    binary = os.path.abspath(args.panquilt)
    os.makedirs(args.cache, exist_ok=True)
    root = tempfile.mkdtemp(prefix="panquilt-png-bench-")
    print("%s, %s" % (time.strftime("%Y-%m-%d %H:%M"), run.machine()))
    print("tiles in %s (%s), outputs in %s (%s); peers: %s" % (
        args.cache, run.file_system(args.cache), root, run.file_system(root),
        "left out" if args.no_peers else run.versions()))
    print("%d rounds; load average %.1f %.1f %.1f" % (args.runs, *os.getloadavg()))
    titles = {"P": "P 9x9 uneven PNG tiles of an 8191x8191 POV-Ray render, lists",
              "R": "R 4x4 full-size POV-Ray region renders of 4096x4096 as PNG"}
    results = []
    try:
        for key in args.only.split(","):
            folder = make_tiles(key, args.cache)
            listed, joined = commands(key, folder, binary, not args.no_peers, root)
            load = os.getloadavg()[0]
            side = 8191 if key == "P" else 4096
            run.measure(listed, root, args.runs, False, joined, side * side * 3, args.warmup)
            lines, records = run.summary(listed)
            print("\n%s   (load %.1f to %.1f)" % (titles[key], load, os.getloadavg()[0]))
            print(run.HEADER)
            print("\n".join(lines))
            by_name = {c.name: c for c in listed}
            own, png = by_name["panquilt"], by_name["panquilt -o .png"]
            ratios = []
            for name in ("vips arrayjoin", "convert +append -append", "convert -compose lighten"):
                peer = by_name.get(name)
                if peer and peer.cpus and own.cpus:
                    ratios.append("%s cpu / panquilt's: %.2f min, %.2f median (%.0f MiB against %.1f)" % (
                        name, min(peer.cpus) / min(own.cpus), run.statistics.median(peer.cpus) /
                        run.statistics.median(own.cpus), max(peer.peaks), max(own.peaks)))
            encoder = by_name["pnmtopng -compression 6"]
            for writer in (png, by_name.get("panquilt -o .png, PPM tiles")):
                if writer and encoder.cpus and writer.cpus:
                    ratios.append("%s cpu / pnmtopng's: %.2f min, %.2f median (%.1f MiB against %.1f); "
                                  "%d bytes against %d" % (
                                      writer.name, min(writer.cpus) / min(encoder.cpus),
                                      run.statistics.median(writer.cpus) / run.statistics.median(encoder.cpus),
                                      max(writer.peaks), max(encoder.peaks), png_size(writer, root),
                                      png_size(encoder, root)))
            print("\n".join("  " + line for line in ratios), flush=True)
            results.append({"key": key, "title": titles[key], "commands": records, "ratios": ratios})
            os.remove(joined)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(results, out, indent=1)


def png_size(command, root):
    """The size of the PNG the command writes, run once more."""
    out = os.path.join(root, "size")
    argv = [out if word == "{out}" else word for word in command.argv]
    with open(os.devnull if "{out}" in command.argv else out, "wb") as sink:
        subprocess.run(argv, stdout=sink, stderr=subprocess.DEVNULL, cwd=command.cwd)
    written = out + ".png" if "{out}" in command.argv else out
    size = os.path.getsize(written)
    os.remove(written)
    return size


if __name__ == "__main__":
    main()
