#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of EXR pieces, against oiiotool, in the rounds of bench/run.py.

The pieces come from POV-Ray 3.7 renders of bench/exr_scene.pov written as
OpenEXR (+FE +UA: A,B,G,R half, zip in blocks of 16 lines; about half the
size of the raw samples), made once into a cache directory, for each side
(4096 and 8192):

  R  4x4 whole-size region renders (+SC +EC +SR +ER), each the whole picture
     with its region in place;
  P  4x4 positioned pieces, cut from the whole render by oiiotool --crop
     (data window = the piece, display window = the picture);
  C  9x9 uneven crops without position (oiiotool --cut, cut at i * side / 9),
     whose data and display windows are their own size at 0,0;
  S  8 row strips, whole-size region renders of full width at multiples of
     the 16 lines of a zip block: every line block of the output is copied
     as one strip holds it (the fast path).

Each workload is joined by panquilt, with the command a user needs for it,
and by oiiotool with the one a user needs (a --crop after each region
render, an --origin after each crop without position and --fullsize after
the paste, then --paste:all=1:mergeroi=1 auto); panquilt also runs on 4
cores (taskset), for its peak with fewer threads. cat reads one file of the
joined output's size, the base of the ratios. The last output of each join
is compared with the whole render by oiiotool --diff --fail 0 and its
windows read by exrheader; a line below each table gives panquilt's wall
time over oiiotool's, the peaks, and the file sizes.

Usage: bench/exr.py [--panquilt build/panquilt] [--runs 5] [--warmup 1]
                    [--cache DIR] [--sides 4096,8192] [--only R,P,C,S] [--json FILE]
The cache (default /tmp/panquilt-exr-bench) keeps the renders and pieces
between runs; remove it to make them again (8192x8192 takes a few minutes).
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

SCENE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exr_scene.pov")
RENDER_THREADS = "+WT6"  # the machine is shared


def cuts(side, count):
    return [i * side // count for i in range(count + 1)]


def povray(side, out, region=None):
    argv = ["povray", SCENE, "-A", "-D", "+FE", "+UA", RENDER_THREADS, "+W%d" % side, "+H%d" % side]
    if region:
        x0, x1, y0, y1 = region
        argv += ["+SC%d" % (x0 + 1), "+EC%d" % x1, "+SR%d" % (y0 + 1), "+ER%d" % y1]
    subprocess.run(argv + ["+O" + out], cwd=os.path.dirname(out), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def oiiotool(argv):
    subprocess.run(["oiiotool"] + argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def make_pieces(key, side, cache):
    """The pieces of workload key at side in the cache, made when missing."""
    whole = os.path.join(cache, "whole-%d.exr" % side)
    if not os.path.exists(whole):
        povray(side, whole + ".part.exr")
        os.rename(whole + ".part.exr", whole)
    folder = os.path.join(cache, "%s-%d" % (key, side))
    if os.path.exists(os.path.join(folder, "done")):
        return folder, whole
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    if key in ("R", "P"):
        edges = cuts(side, 4)
        for n in range(16):
            row, col = divmod(n, 4)
            x0, x1, y0, y1 = edges[col], edges[col + 1], edges[row], edges[row + 1]
            name = os.path.join(folder, "%s%02d.exr" % (key.lower(), n))
            if key == "R":
                povray(side, name, (x0, x1, y0, y1))
            else:
                oiiotool([whole, "--crop", "%dx%d+%d+%d" % (x1 - x0, y1 - y0, x0, y0), "-o", name])
    elif key == "C":
        edges = cuts(side, 9)
        for n in range(81):
            row, col = divmod(n, 9)
            x0, x1, y0, y1 = edges[col], edges[col + 1], edges[row], edges[row + 1]
            oiiotool([whole, "--cut", "%dx%d+%d+%d" % (x1 - x0, y1 - y0, x0, y0), "-o",
                      os.path.join(folder, "c%02d.exr" % n)])
    else:
        strip = side // 8
        for n in range(8):
            povray(side, os.path.join(folder, "s%d.exr" % n), (0, side, n * strip, (n + 1) * strip))
    open(os.path.join(folder, "done"), "w").close()
    return folder, whole


def commands(key, side, folder, binary, whole_peers=False):
    """(name, argv, is oiiotool) of each join; {out} is the output's name."""
    pieces = sorted(glob.glob(os.path.join(folder, "*.exr")))
    if key == "C":
        sizes = ",".join(str(b - a) for a, b in zip(cuts(side, 9), cuts(side, 9)[1:]))
        own = [binary, "-q", "-g", "%s:%s" % (sizes, sizes)] + pieces
    elif key in ("R", "S"):
        own = [binary, "-q", "-n", "%s:%d:%d" % ("4:4" if key == "R" else "1:8", side, side)] + pieces
    else:
        own = [binary, "-q"] + pieces
    own += ["-o", "{out}"]
    peer = ["oiiotool"]
    if key == "P":
        peer += pieces
    else:
        across = 9 if key == "C" else 4 if key == "R" else 1
        down = 9 if key == "C" else 4 if key == "R" else 8
        xs, ys = cuts(side, across), cuts(side, down)
        for n, piece in enumerate(pieces):
            row, col = divmod(n, across)
            if key == "C":
                peer += [piece, "--origin", "+%d+%d" % (xs[col], ys[row])]
            else:
                peer += [piece, "--crop", "%dx%d+%d+%d" % (xs[col + 1] - xs[col], ys[row + 1] - ys[row], xs[col],
                                                             ys[row])]
    peer += ["--paste:all=1:mergeroi=1", "auto"]
    if key == "C":
        peer += ["--fullsize", "%dx%d+0+0" % (side, side)]
    peer += ["-o", "{out}"]
    listed = [("panquilt", own, False), ("oiiotool", peer, True),
              ("panquilt, 4 cores", ["taskset", "-c", "0-3"] + own, False)]
    if key in ("R", "S") and side > 4096 and not whole_peers:
        # oiiotool holds every whole-size render in memory, as float: 4.9
        # and 2.9 GB at 4096x4096, four times that here, more than a shared
        # machine can spare.
        del listed[1]
    return listed


def windows(path):
    """The data and display windows exrheader reads in path."""
    text = subprocess.run(["exrheader", path], capture_output=True, text=True).stdout
    found = {}
    for line in text.splitlines():
        for name in ("dataWindow", "displayWindow", "compression"):
            if line.startswith(name):
                found[name] = line.split("):", 1)[-1].strip()
    return found


def check(path, whole, side):
    """Whether path holds the whole render's pixels in the picture's windows."""
    diff = subprocess.run(["oiiotool", "--diff", "--fail", "0", path, whole], capture_output=True, text=True)
    box = "(0 0) - (%d %d)" % (side - 1, side - 1)
    found = windows(path)
    boxes = found.get("dataWindow") == box and found.get("displayWindow") == box
    if diff.returncode == 0 and boxes:
        return "equal to %s" % os.path.basename(whole), found
    over = [line.strip() for line in diff.stdout.splitlines() if "over 0" in line]
    return "%s %s: %s" % ("windows right," if boxes else "WINDOWS %s," % found, os.path.basename(whole),
                          over[0] if over else diff.stdout.strip().splitlines()[-1:]), found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panquilt", default="build/panquilt")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--cache", default="/tmp/panquilt-exr-bench")
    parser.add_argument("--sides", default="4096,8192")
    parser.add_argument("--only", default="R,P,C,S")
    parser.add_argument("--json", default="")
    parser.add_argument("--whole-peers", action="store_true",
                        help="time oiiotool on whole-size renders beyond 4096x4096 too (15 GB and more)")
    args = parser.parse_args()
    binary = os.path.abspath(args.panquilt)
    os.makedirs(args.cache, exist_ok=True)
    root = tempfile.mkdtemp(prefix="panquilt-exr-bench-", dir=args.cache)
    print("%s, %s" % (time.strftime("%Y-%m-%d %H:%M"), run.machine()))
    version = subprocess.run(["oiiotool", "--version"], capture_output=True, text=True).stdout.strip()
    print("pieces in %s (%s), outputs beside them; oiiotool %s" % (args.cache, run.file_system(args.cache), version))
    print("%d rounds; load average %.1f %.1f %.1f" % (args.runs, *os.getloadavg()))
    titles = {"R": "4x4 whole-size region renders", "P": "4x4 positioned pieces (oiiotool --crop)",
              "C": "9x9 uneven crops without position (oiiotool --cut)",
              "S": "8 row strips, whole-size region renders (chunks copied)"}
    results = []
    try:
        for side in [int(s) for s in args.sides.split(",")]:
            for key in args.only.split(","):
                folder, whole = make_pieces(key, side, args.cache)
                listed = []
                for name, argv, peer in commands(key, side, folder, binary, args.whole_peers):
                    listed.append(run.Command(name, argv, peer=peer))
                # cat reads one file of the joined output's size, second, as
                # run.summary() takes it.
                joined = os.path.join(root, "joined.exr")
                subprocess.run([a if a != "{out}" else joined for a in listed[0].argv], check=True)
                listed.insert(1, run.Command("cat", ["cat", joined]))
                load = os.getloadavg()[0]
                outputs = {}
                run.measure(listed, root, args.runs, warmup=args.warmup, suffix=".exr", kept=outputs)
                sizes = {}
                # POV-Ray's region renders differ from its whole render in a
                # few pixels (the area light's samples), so their joins are
                # compared with oiiotool's join of the same renders, and that
                # one with the whole render, the pixels that differ counted.
                peer_index = [i for i, c in enumerate(listed) if c.name == "oiiotool"]
                reference = whole if key in ("P", "C") or not peer_index else outputs.get(peer_index[0], whole)
                for index, command in enumerate(listed):
                    if index in outputs and command.name != "cat":
                        command.raster, found = check(outputs[index], reference if command.name != "oiiotool" else whole,
                                                      side)
                        sizes[command.name] = os.path.getsize(outputs[index])
                        command.raster += ", %s" % found.get("compression", "?")
                lines, records = run.summary(listed)
                print("\n%s %s of %dx%d, RGBA half zip   (load %.1f to %.1f)" % (
                    key, titles[key], side, side, load, os.getloadavg()[0]))
                print(run.HEADER)
                print("\n".join(lines))
                by_name = {c.name: c for c in listed}
                own, peer = by_name["panquilt"], by_name.get("oiiotool", run.Command("", []))
                ratios = []
                if not peer.walls:
                    ratios.append("peak %.1f MiB; 4 cores: %.1f MiB" % (max(own.peaks), max(
                        by_name["panquilt, 4 cores"].peaks or [0])))
                if own.walls and peer.walls:
                    ratios.append("panquilt wall / oiiotool's: %.2f min, %.2f median; peak %.1f MiB against %.1f; "
                                  "4 cores: %.1f MiB" % (
                                      min(own.walls) / min(peer.walls),
                                      run.statistics.median(own.walls) / run.statistics.median(peer.walls),
                                      max(own.peaks), max(peer.peaks), max(by_name["panquilt, 4 cores"].peaks or [0])))
                if "panquilt" in sizes and "oiiotool" in sizes:
                    ratios.append("file %d bytes against oiiotool's %d: %+.2f %%" % (
                        sizes["panquilt"], sizes["oiiotool"], 100.0 * (sizes["panquilt"] / sizes["oiiotool"] - 1)))
                print("\n".join("  " + line for line in ratios), flush=True)
                results.append({"key": key, "side": side, "title": titles[key], "commands": records,
                                "ratios": ratios, "sizes": sizes})
                for output in list(outputs.values()) + [joined]:
                    if os.path.exists(output):
                        os.remove(output)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
