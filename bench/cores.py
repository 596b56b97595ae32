#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark on 1, 2, 4 and all cores: each command pinned with taskset.

The workloads where threads count, in the rounds of bench/run.py (every
command of a workload takes its turn in each round, on each set of cores):

  W  PNG out of 4x4 PPM tiles of an 8192x8192 POV-Ray render of
     examples/scene.pov, against pnmtopng -compression 6 of the whole render
     and `vips arrayjoin` of the tiles into a .png (libvips' default,
     zlib level 6), and the build given with --baseline;
  T  4x4 PNG tiles (pnmtopng -compression 6) of a 4096x4096 render into a
     PNG, against the baseline;
  G  4x4 full-size region renders of 4096x4096 (bench/make_tiles.py, as
     POV-Ray 3.7 writes them) into a new file on tmpfs (/dev/shm) and on
     the tiles' disk, against cat of one file of the output's size.

It prints, for each workload and core count, the min and median wall time
of each command and their ratios to the workload's reference (pnmtopng for
W, the baseline for T, cat for G), then the file sizes of panquilt's PNG
and pnmtopng's for the render and for a smooth one (a POV-Ray sky
gradient, bench/sky.pov), and checks that panquilt's PNG of W decodes
(pngtopnm) to the render and is the same on every core count.

Usage: bench/cores.py [--panquilt build/panquilt] [--baseline OTHER] [--runs 5]
                      [--region-runs 15] [--cache DIR] [--only W,T,G]
The renders are made once into the cache (default /tmp/panquilt-cores-bench).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tiles  # noqa: E402
import run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCENE = os.path.join(HERE, "..", "examples", "scene.pov")
SKY = os.path.join(HERE, "sky.pov")


def core_sets():
    count = len(os.sched_getaffinity(0))
    first = sorted(os.sched_getaffinity(0))
    sets = [(n, ",".join(map(str, first[:n]))) for n in (1, 2, 4) if n < count]
    return sets + [(count, ",".join(map(str, first)))]


def render(scene, side, path):
    """A POV-Ray render as a PPM, made once."""
    if not os.path.exists(path):
        subprocess.run(["povray", scene, "-A", "-D", "+FP", "+W%d" % side, "+H%d" % side, "+O" + path[:-4] + ".part.ppm"],
                       cwd=os.path.dirname(path), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.rename(path[:-4] + ".part.ppm", path)
    return path


def cut(whole, side, n, folder, png):
    """The render cut into n x n tiles, PPM or PNG (pnmtopng -compression 6)."""
    os.makedirs(folder, exist_ok=True)
    names = [os.path.join(folder, "t%02d.%s" % (i, "png" if png else "ppm")) for i in range(n * n)]
    if all(os.path.exists(name) for name in names):
        return names
    step = side // n
    for i, name in enumerate(names):
        row, column = divmod(i, n)
        pamcut = subprocess.run(["pamcut", "-left", str(column * step), "-top", str(row * step), "-width", str(step),
                                 "-height", str(step), whole], capture_output=True, check=True).stdout
        if png:
            pamcut = subprocess.run(["pnmtopng", "-compression", "6"], input=pamcut, capture_output=True,
                                    check=True).stdout
        with open(name, "wb") as out:
            out.write(pamcut)
    return names


def pinned(cores, argv, suffix=None):
    """argv on the cores; with suffix, the word {OUT} is the harness's
    output name with that suffix, which names the format for panquilt and
    vips."""
    if suffix is None:
        return ["taskset", "-c", cores] + argv
    script = ('out=$1.%s; shift; for a; do [ "$a" = "{OUT}" ] && a=$out; set -- "$@" "$a"; shift; done; '
              'exec "$@"' % suffix)
    return ["sh", "-c", script, "sh", "{out}", "taskset", "-c", cores] + argv


def timed(commands, root, runs):
    run.measure(commands, root, runs, False, None, 0, 1)
    return {c.name: c for c in commands}


def cell(command, base):
    if not command.walls or not base.walls:
        return command.failure or "-"
    return "%.2f / %.2f" % (min(command.walls) / min(base.walls),
                            statistics.median(command.walls) / statistics.median(base.walls))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panquilt", default="build/panquilt")
    parser.add_argument("--baseline", default="")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--region-runs", type=int, default=15)
    parser.add_argument("--cache", default="/tmp/panquilt-cores-bench")
    parser.add_argument("--only", default="W,T,G")
    args = parser.parse_args()
    binary = os.path.abspath(args.panquilt)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    os.makedirs(args.cache, exist_ok=True)
    root = tempfile.mkdtemp(prefix="panquilt-cores-")
    shm = tempfile.mkdtemp(prefix="panquilt-cores-", dir="/dev/shm")
    sets = core_sets()
    print("%s, %s" % (time.strftime("%Y-%m-%d %H:%M"), run.machine()))
    print("panquilt %s%s; cores %s; load average %.1f %.1f %.1f" % (
        binary, ", baseline " + baseline if baseline else "", " | ".join(c for _, c in sets), *os.getloadavg()))
    rows = []  # (workload, command, {cores: cell})
    try:
        keys = args.only.split(",")
        if "W" in keys:
            whole = render(SCENE, 8192, os.path.join(args.cache, "scene-8192.ppm"))
            tiles = cut(whole, 8192, 4, os.path.join(args.cache, "scene-8192-ppm"), False)
            names = " ".join(os.path.basename(t) for t in tiles)
            made = {}
            for count, cores in sets:
                commands = [run.Command("pnmtopng -compression 6", pinned(cores, ["pnmtopng", "-compression", "6", whole]),
                                        check=False),
                            run.Command("panquilt -o .png", pinned(cores, [binary, "-q", "-g", "2048:2048:8192:8192"] + tiles +
                                                                   ["-o", "{OUT}"], "png"), check=False)]
                if baseline:
                    commands.append(run.Command("baseline -o .png", pinned(cores, [baseline, "-q", "-g", "2048:2048:8192:8192"] +
                                                                           tiles + ["-o", "{OUT}"], "png"), check=False))
                if shutil.which("vips"):
                    commands.append(run.Command("vips arrayjoin .png", pinned(cores, ["vips", "arrayjoin", names, "{OUT}",
                                                                                      "--across", "4"], "png"),
                                                cwd=os.path.dirname(tiles[0]), check=False))
                by_name = timed(commands, root, args.runs)
                for command in commands:
                    rows.append(("W", command.name, count, cell(command, commands[0]),
                                 statistics.median(command.walls) if command.walls else None))
                out = os.path.join(root, "w-%d.png" % count)
                subprocess.run(["taskset", "-c", cores, binary, "-q", "-g", "2048:2048:8192:8192"] + tiles + ["-o", out], check=True)
                made[count] = out
                del by_name
            reference = made[sets[0][0]]
            same = all(subprocess.run(["cmp", "-s", reference, made[c]]).returncode == 0 for c in made)
            decoded = subprocess.run("pngtopnm '%s' | tail -c %d | cmp -s - <(tail -c %d '%s')" % (
                reference, 8192 * 8192 * 3, 8192 * 8192 * 3, whole), shell=True, executable="/bin/bash").returncode == 0
            print("W: panquilt's PNG the same on every core count: %s; decoded by pngtopnm, the render: %s" % (
                same, decoded))
            sizes = []
            for scene, label in ((SCENE, "scene"), (SKY, "sky")):
                picture = render(scene, 8192, os.path.join(args.cache, "%s-8192.ppm" % label))
                own = os.path.join(root, "own.png")
                subprocess.run([binary, "-q", "-g", "8192:8192", picture, "-o", own], check=True)
                with open(os.path.join(root, "peer.png"), "wb") as peer:
                    subprocess.run(["pnmtopng", "-compression", "6", picture], stdout=peer, check=True,
                                   stderr=subprocess.DEVNULL)
                a, b = os.path.getsize(own), os.path.getsize(os.path.join(root, "peer.png"))
                sizes.append("%s: panquilt %d bytes, pnmtopng %d (%+.2f %%)" % (label, a, b, 100.0 * (a - b) / b))
            print("sizes, 8192x8192: " + "; ".join(sizes))
        if "T" in keys:
            whole = render(SCENE, 4096, os.path.join(args.cache, "scene-4096.ppm"))
            tiles = cut(whole, 4096, 4, os.path.join(args.cache, "scene-4096-png"), True)
            for count, cores in sets:
                commands = [run.Command("panquilt -o .png", pinned(cores, [binary, "-q", "-g", "1024:1024:4096:4096"] + tiles +
                                                                   ["-o", "{OUT}"], "png"), check=False)]
                if baseline:
                    commands.insert(0, run.Command("baseline -o .png", pinned(cores, [baseline, "-q", "-g", "1024:1024:4096:4096"] +
                                                                              tiles + ["-o", "{OUT}"], "png"), check=False))
                timed(commands, root, args.runs)
                for command in commands:
                    rows.append(("T", command.name, count, cell(command, commands[0]),
                                 statistics.median(command.walls) if command.walls else None))
        if "G" in keys:
            folder = os.path.join(root, "G")
            make_tiles.write_tiles(folder, 4, 4, 1024, 1024, ["rgb8"], "regions")
            single = os.path.join(root, "G-single.ppm")
            make_tiles.write_image(single, 4096, 4096, "rgb8")
            tiles = sorted(os.path.join(folder, f) for f in os.listdir(folder))
            os.sync()
            for where, out_dir in (("tmpfs", shm), ("ext4" if run.file_system(root) == "ext4" else run.file_system(root), root)):
                for count, cores in sets:
                    commands = [run.Command("cat", pinned(cores, ["cat", single]), check=False),
                                run.Command("panquilt", pinned(cores, [binary, "-q", "-g", "1024:1024:4096:4096"] + tiles),
                                            check=False)]
                    if baseline:
                        commands.append(run.Command("baseline", pinned(cores, [baseline, "-q", "-g", "1024:1024:4096:4096"] + tiles),
                                                    check=False))
                    timed(commands, out_dir, args.region_runs)
                    for command in commands:
                        rows.append(("G " + where, command.name, count, cell(command, commands[0]),
                                     statistics.median(command.walls) if command.walls else None))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)
    counts = [c for c, _ in sets]
    print("\n| workload | command | " + " | ".join("%d core%s" % (c, "" if c == 1 else "s") for c in counts) + " |")
    print("|---|---|" + "---|" * len(counts))
    seen = []
    for workload, name, _, _, _ in rows:
        if (workload, name) not in seen:
            seen.append((workload, name))
    for workload, name in seen:
        cells = {count: (text, median) for w, n, count, text, median in rows if (w, n) == (workload, name)}
        print("| %s | %s | %s |" % (workload, name, " | ".join(
            "%s (%.3f s)" % (cells[c][0], cells[c][1]) if c in cells and cells[c][1] else "-" for c in counts)))


if __name__ == "__main__":
    main()
