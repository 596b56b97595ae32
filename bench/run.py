#!/usr/bin/env python3
"""Benchmark: panquilt against cat of the same bytes.

Generates the workloads in a scratch directory, runs each command several
times and prints a table of the median wall time, the median cpu time (user
+ system) and the peak resident memory of each, with panquilt's ratios to
cat. Every command writes its output to a file in the output directory (the
scratch directory, on the tiles' disk, unless --output-dir names another,
such as a tmpfs); the file is removed before each run. With --pipe, both
write into a pipe to `cat >/dev/null` instead.

Usage: bench/run.py [--panquilt build/panquilt] [--runs 7] [--only A,B]
                    [--output-dir DIR] [--pipe] [--baseline OTHER_BINARY]

With --baseline, another build of panquilt takes its turn in the same runs,
and its ratio to cat is printed on a line of its own below.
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


def measure(commands, output, runs, pipe=False):
    """Median wall seconds, median cpu seconds and largest peak RSS in MiB of
    each command > output.

    The commands take turns, run after run, so that a change in the load of
    the machine falls on all of them alike. A command that names its output
    itself holds the placeholder {out}; it then writes to output + ".ppm" and
    its standard output is discarded. With pipe, standard output goes into a
    pipe to cat >/dev/null."""
    walls = [[] for _ in commands]
    cpus = [[] for _ in commands]
    peaks = [0 for _ in commands]
    report = output + ".time"
    for _ in range(runs):
        for index, command in enumerate(commands):
            named = "{out}" in command
            if named:
                command = [output + ".ppm" if word == "{out}" else word for word in command]
            if os.path.exists(output):
                os.remove(output)
            # GNU time reports the peak of the command alone; measured from
            # Python, the peak would include the Python process that forked it.
            timed = ["/usr/bin/time", "-f", "%M %U %S", "-o", report] + command
            start = time.perf_counter()
            if pipe and not named:
                sink = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
                status = subprocess.call(timed, stdout=sink.stdin, stderr=subprocess.DEVNULL)
                sink.stdin.close()
                sink.wait()
            else:
                with open(os.devnull if named else output, "wb") as out:
                    status = subprocess.call(timed, stdout=out, stderr=subprocess.DEVNULL)
            walls[index].append(time.perf_counter() - start)
            if status != 0:
                raise SystemExit("failed (%d): %s" % (status, " ".join(command[:4])))
            with open(report) as text:
                peak, user, system = text.read().split()[-3:]
                peaks[index] = max(peaks[index], int(peak))
                cpus[index].append(float(user) + float(system))
    return [(statistics.median(w), statistics.median(c), peak / 1024) for w, c, peak in zip(walls, cpus, peaks)]


def raster_tail(path, size):
    with open(path, "rb") as image:
        image.seek(-size, os.SEEK_END)
        return image.read()


class Workload:
    def __init__(self, key, title, across, down, width, height, formats, cat_single=None, kind="tiles"):
        self.key, self.title = key, title
        self.across, self.down, self.width, self.height = across, down, width, height
        self.formats = formats
        self.cat_single = cat_single  # format of one file of the output's size, for cat
        self.kind = kind  # tiles, strips (old-style partial renders) or regions (full-size renders)

    def prepare(self, root):
        self.dir = os.path.join(root, self.key)
        make_tiles.write_tiles(self.dir, self.across, self.down, self.width, self.height, self.formats, self.kind)
        self.tiles = sorted(os.path.join(self.dir, f) for f in os.listdir(self.dir) if f.endswith(".pnm"))
        self.geometry = "%d:%d:%d:%d" % (self.width, self.height, self.across * self.width, self.down * self.height)
        if self.kind == "uneven":  # width and height are the whole picture's, joined with lists
            self.geometry = "%s:%s" % (",".join(map(str, make_tiles.uneven(self.width, self.across))),
                                       ",".join(map(str, make_tiles.uneven(self.height, self.down))))
        self.cat_files = self.tiles
        if self.cat_single:
            single = os.path.join(root, self.key + "-single.pnm")
            make_tiles.write_image(single, self.across * self.width, self.down * self.height, self.cat_single)
            self.cat_files = [single]

    def peers(self, root):
        """The joins other tools would do, where the tool is installed."""
        peers = []
        if self.formats != ["rgb8"] or self.kind != "tiles":
            return peers
        if shutil.which("pamundice"):
            listing = os.path.join(root, self.key + ".list")
            with open(listing, "w") as out:
                out.write("\n".join(self.tiles) + "\n")
            peers.append(("pamundice", ["pamundice", "-across=%d" % self.across, "-down=%d" % self.down,
                                        "-listfile=" + listing]))
        if shutil.which("vips"):
            peers.append(("vips arrayjoin", ["vips", "arrayjoin", " ".join(self.tiles), "{out}",
                                             "--across", str(self.across)]))
        if os.path.exists("/usr/bin/convert") and self.across * self.down <= 1024:
            command = ["/usr/bin/convert"]
            for row in range(self.down):
                command += ["("] + self.tiles[row * self.across:(row + 1) * self.across] + ["+append", ")"]
            peers.append(("ImageMagick convert", command + ["-append", "{out}"]))
        return peers

    def panquilt(self, binary):
        command = [binary, "-g", self.geometry]
        for tile in self.tiles:
            command += ["-i", tile]
        return command


WORKLOADS = [
    Workload("A", "A 32x32 tiles of 256x256 rgb8 (8192^2)", 32, 32, 256, 256, ["rgb8"]),
    Workload("B", "B 8x8 tiles of 1024x1024 rgb8 (8192^2)", 8, 8, 1024, 1024, ["rgb8"]),
    Workload("C", "C 16x16 tiles 256^2 grey16/rgb8 -> rgb16", 16, 16, 256, 256, ["grey16", "rgb8"], "rgb16"),
    Workload("D", "D 16x16 tiles of 1024x1024 rgb8 (16384^2)", 16, 16, 1024, 1024, ["rgb8"]),
    Workload("E", "E 100x100 tiles of 16x16 rgb8 (10000 files)", 100, 100, 16, 16, ["rgb8"]),
    Workload("F", "F 8 old-style partial strips rgb8 (8192^2)", 1, 8, 8192, 1024, ["rgb8"], kind="strips"),
    Workload("G", "G 4x4 full-size region renders rgb8 (4096^2)", 4, 4, 1024, 1024, ["rgb8"], "rgb8", "regions"),
    Workload("H", "H 8 full-size row strip renders rgb8 (4096^2)", 1, 8, 4096, 512, ["rgb8"], "rgb8", "regions"),
    Workload("I", "I 9x9 uneven tiles rgb8 (8191^2), lists", 9, 9, 8191, 8191, ["rgb8"], kind="uneven"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panquilt", default="build/panquilt")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", default="")
    parser.add_argument("--output-dir", default="", help="where the outputs go (default: beside the tiles)")
    parser.add_argument("--pipe", action="store_true", help="write into a pipe to cat >/dev/null instead")
    parser.add_argument("--peers", action="store_true", help="also time pamundice, vips and ImageMagick on A and B")
    parser.add_argument("--baseline", default="", help="another panquilt binary, timed in the same runs")
    args = parser.parse_args()
    binary = os.path.abspath(args.panquilt)
    chosen = [w for w in WORKLOADS if not args.only or w.key in args.only.split(",")]

    root = tempfile.mkdtemp(prefix="panquilt-bench-")
    out_dir = tempfile.mkdtemp(prefix="panquilt-bench-out-", dir=args.output_dir or root)
    try:
        print("%-48s %8s %8s %6s %8s %8s %6s %7s %7s" % ("workload", "pq wall", "cat wall", "ratio", "pq cpu",
                                                      "cat cpu", "ratio", "pq MiB", "cat MiB"))
        for workload in chosen:
            workload.prepare(root)
            output = os.path.join(out_dir, "out")
            commands = [workload.panquilt(binary), ["cat"] + workload.cat_files]
            if args.baseline:
                commands.append(workload.panquilt(os.path.abspath(args.baseline)))
            results = measure(commands, output, args.runs, args.pipe)
            (pq_wall, pq_cpu, pq_mem), (cat_wall, cat_cpu, cat_mem) = results[:2]
            print("%-48s %7.3fs %7.3fs %5.2fx %7.3fs %7.3fs %5.2fx %7.1f %7.1f" % (
                workload.title, pq_wall, cat_wall, pq_wall / cat_wall, pq_cpu, cat_cpu, pq_cpu / max(cat_cpu, 1e-3),
                pq_mem, cat_mem), flush=True)
            if args.baseline:
                base_wall, base_cpu, base_mem = results[2]
                print("  %-46s %7.3fs %8s %5.2fx %7.3fs %8s %5.2fx %7.1f" % (
                    "baseline", base_wall, "", base_wall / cat_wall, base_cpu, "", base_cpu / max(cat_cpu, 1e-3),
                    base_mem), flush=True)
            if args.peers and workload.key in "AB":
                reference = os.path.join(root, "reference")
                subprocess.check_call(workload.panquilt(binary) + ["-o", reference], stderr=subprocess.DEVNULL)
                raster = os.path.getsize(reference) - len(b"P6\n%d %d\n255\n" % (
                    workload.across * workload.width, workload.down * workload.height))
                for name, command in workload.peers(root):
                    [(peer_wall, _, peer_mem)] = measure([command], output, min(args.runs, 3))
                    written = output + ".ppm" if "{out}" in command else output
                    same = raster_tail(written, raster) == raster_tail(reference, raster)
                    print("  %-46s %7.3fs %8s %5.2fx %34.1f   raster %s" % (
                        name, peer_wall, "", peer_wall / cat_wall, peer_mem, "equal" if same else "DIFFERS"),
                        flush=True)
                    os.remove(written)
                os.remove(reference)
            shutil.rmtree(workload.dir)
            for single in [os.path.join(root, workload.key + "-single.pnm")]:
                if os.path.exists(single):
                    os.remove(single)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
