#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark: panquilt against cat of the same bytes and against its peers.

Generates the workloads in a scratch directory and runs, for each, panquilt,
cat of the same bytes and the peers that can do the same join and are
installed (Netpbm's pamundice, libvips' `vips arrayjoin`, ImageMagick's
convert), taking turns run after run so that a change in the load of the
machine falls on all of them alike. For each command it prints the min and
the median of the wall time, of the cpu time (user + system, its own and its
children's) and of their ratios to cat's min and median, and the min, median
and max of the peak resident memory (GNU time's maximum RSS).

Every command writes its output to a new file in the output directory (the
scratch directory, on the tiles' disk, unless --output-dir names another,
such as a tmpfs); the file is removed before each run. panquilt and cat
write to standard output, redirected into that file, or with --pipe into a
pipe to `cat >/dev/null`; `panquilt -o` (workload I, or every workload with
--named) and the peers that name their output (vips, convert) write to the
file by name. The last run of each join is checked against panquilt's
image, raster for raster.

Usage: bench/run.py [--panquilt build/panquilt] [--runs 7] [--warmup 1] [--peer-runs 5]
                    [--only A,B] [--output-dir DIR] [--pipe] [--named]
                    [--no-peers] [--baseline OTHER_BINARY] [--json FILE] [--bare-headers] [--cold]

With --baseline, another build of panquilt takes its turn in the same runs,
on a line of its own. Where panquilt also writes with -o, a line below it
gives the ratio of its time to standard output to its time with -o.
--bare-headers writes the region renders (G, H) with bare headers, as
before 2026-12-24, for figures to set beside older ones. --cold drops the
files each command reads from the page cache before each of its runs, so
that they are read from the disk. --peers is accepted for older command lines: the peers
are timed by default, wherever they can do the workload's join.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tiles  # noqa: E402

ARGUMENT_LIMIT = 128 * 1024  # the kernel's limit on one word of a command line (MAX_ARG_STRLEN)


class Command:
    """One command of a workload and what its runs measured. A command that
    names its output holds the placeholder {out} in argv; stdin is a file
    that goes to its standard input; runs caps how many of the rounds it
    takes part in (the first ones); check compares its image with
    panquilt's; a peer is left out of the warm-up rounds."""

    def __init__(self, name, argv, stdin=None, cwd=None, runs=None, check=True, peer=False, files=()):
        self.name, self.argv, self.stdin, self.cwd, self.runs, self.check = name, argv, stdin, cwd, runs, check
        self.peer = peer
        self.files = files  # what it reads, dropped from the page cache before each run with --cold
        self.walls, self.cpus, self.peaks = [], [], []
        self.failure = None  # the last line of its error output, if a run failed
        self.raster = ""  # "equal", "DIFFERS", or "" where not checked


def same_raster(path, reference, size):
    """Whether the last size bytes of the two files are equal, read in pieces."""
    if os.path.getsize(path) < size or os.path.getsize(reference) < size:
        return False
    with open(path, "rb") as one, open(reference, "rb") as other:
        one.seek(-size, os.SEEK_END)
        other.seek(-size, os.SEEK_END)
        while True:
            a, b = one.read(1 << 24), other.read(1 << 24)
            if a != b:
                return False
            if not a:
                return True


def run_once(command, output, pipe, report, errors):
    """Runs the command once into output; returns wall seconds, cpu seconds,
    peak KiB and the exit status."""
    argv = [output if word == "{out}" else word for word in command.argv]
    named = "{out}" in command.argv
    # GNU time reports the peak of the command alone: the peak of a child
    # that Python starts would include Python's own pages, as the kernel
    # keeps the high-water mark of the process across its exec. The cpu
    # time is taken from the rusage of the time process, which holds the
    # command's (and its children's) to the microsecond, and time's own,
    # well under one.
    timed = ["/usr/bin/time", "-f", "%M", "-o", report] + argv
    stdin = open(command.stdin, "rb") if command.stdin else subprocess.DEVNULL
    sink = None
    try:
        if pipe and not named:
            sink = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            stdout = sink.stdin
        else:
            stdout = open(os.devnull if named else output, "wb")
        start = time.perf_counter()
        process = subprocess.Popen(timed, stdin=stdin, stdout=stdout, stderr=errors, cwd=command.cwd)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        stdout.close()
        if sink:
            sink.wait()
        wall = time.perf_counter() - start
    finally:
        if command.stdin:
            stdin.close()
    with open(report) as text:
        peak = int(text.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak, process.returncode


def schedule(commands, round_, runs):
    """The runs of one round, as (index of the command, whether it is
    counted). panquilt, cat and the other builds come first, in turns, the
    first of them moving on by one each round; the peers, whose runs take
    seconds, after them, in turns too. After the peers, each of the first
    group runs once more, not counted, before the next round: on this
    virtual machine the memory that a peer's output or buffers held and gave
    back is handed to the host after about two seconds, and the next run
    that takes it back pays for it (about 0.5 s for 768 MiB of large folios,
    which panquilt's writes of 1 MiB take and cat's do not). The warm-up
    rounds (negative) hold the first group alone."""
    def live(index):
        command = commands[index]
        return not command.failure and round_ <= min(runs, command.runs or runs) - 1

    def turns(indices):
        return indices[round_ % len(indices):] + indices[:round_ % len(indices)] if indices else []

    own = turns([i for i, c in enumerate(commands) if not c.peer])
    peers = turns([i for i, c in enumerate(commands) if c.peer]) if round_ >= 0 else []
    order = [(i, round_ >= 0) for i in own] + [(i, True) for i in peers if live(i)]
    if any(live(i) for i in peers):
        order += [(i, False) for i in own]
    return order


def drop_from_cache(paths):
    """Drops the pages of the files from the page cache, so that the next
    run reads them from the disk. They were written out before the runs
    (Workload.prepare), so all their pages are clean and go."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def measure(commands, out_dir, runs, pipe=False, reference=None, raster=0, warmup=1, cold=False, suffix=".ppm",
            kept=None):
    """Runs the commands round after round as schedule() orders them and
    records each counted run in its Command. A command that fails is
    dropped from the later rounds. In its last round, each command's output
    is compared with the reference file. With cold, each run starts with
    the files it reads out of the page cache. Outputs are named out<n> with
    suffix; with kept (a dict), the last one of each command is left in
    place, its name in kept by the command's index."""
    report = os.path.join(out_dir, "time")
    errors_path = os.path.join(out_dir, "errors")
    for round_ in range(-warmup, runs):
        for index, counted in schedule(commands, round_, runs):
            command = commands[index]
            last = min(runs, command.runs or runs) - 1
            if command.failure or round_ > last:
                continue
            output = os.path.join(out_dir, "out%d%s" % (index, suffix))
            if os.path.exists(output):
                os.remove(output)
            if cold:
                drop_from_cache(command.files)
            with open(errors_path, "wb") as errors:
                wall, cpu, peak, status = run_once(command, output, pipe, report, errors)
            if status != 0:
                with open(errors_path, errors="replace") as text:
                    lines = [line.strip() for line in text if line.strip()]
                command.failure = "status %d: %s" % (status, lines[-1] if lines else "")
                continue
            if counted:
                command.walls.append(wall)
                command.cpus.append(cpu)
                command.peaks.append(peak / 1024)
                if round_ == last and command.check and reference and os.path.exists(output):
                    command.raster = "equal" if same_raster(output, reference, raster) else "DIFFERS"
            if kept is not None:
                kept[index] = output
            elif os.path.exists(output):
                os.remove(output)


class Workload:
    def __init__(self, key, title, across, down, width, height, formats, cat_single=None, kind="tiles",
                 listed=False, named=False):
        self.key, self.title = key, title
        self.across, self.down, self.width, self.height = across, down, width, height
        self.formats = formats
        self.cat_single = cat_single  # format of one file of the output's size, for cat
        self.kind = kind  # tiles, uneven (cut at i * W / n), strips (old-style partial renders) or regions
        self.listed = listed  # joined from a list file, and cat run by xargs from it
        self.named = named  # panquilt also writes with -o, beside its standard output

    def picture(self):
        """The whole picture's width and height."""
        if self.kind == "uneven":
            return self.width, self.height
        return self.across * self.width, self.down * self.height

    def raster(self):
        """The size of the joined image's raster: colour if any tile is, two
        bytes a sample if any tile has them."""
        samples = 3 if any(make_tiles.FORMATS[f][0] == b"P6" for f in self.formats) else 1
        depth = 2 if any(make_tiles.FORMATS[f][1] > 255 for f in self.formats) else 1
        width, height = self.picture()
        return width * height * samples * depth

    def prepare(self, root):
        self.dir = os.path.join(root, self.key)
        make_tiles.write_tiles(self.dir, self.across, self.down, self.width, self.height, self.formats, self.kind)
        self.names = sorted(f for f in os.listdir(self.dir) if f.endswith(".pnm"))
        self.tiles = [os.path.join(self.dir, f) for f in self.names]
        self.listing = os.path.join(root, self.key + ".list")
        with open(self.listing, "w") as out:
            out.write("\n".join(self.tiles) + "\n")
        self.geometry = "%d:%d:%d:%d" % (self.width, self.height, self.across * self.width, self.down * self.height)
        if self.kind == "uneven":  # width and height are the whole picture's, joined with lists
            self.geometry = "%s:%s" % (",".join(map(str, make_tiles.uneven(self.width, self.across))),
                                       ",".join(map(str, make_tiles.uneven(self.height, self.down))))
        self.cat_files = self.tiles
        if self.cat_single:
            single = os.path.join(root, self.key + "-single.pnm")
            make_tiles.write_image(single, *self.picture(), self.cat_single)
            self.cat_files = [single]
        # The tiles, just written, go to the disk before the runs, so that
        # their writeback does not fall on the first ones.
        os.sync()

    def cat(self):
        if self.listed:
            return Command("xargs cat <list", ["xargs", "cat"], stdin=self.listing, check=False, files=self.tiles)
        return Command("cat", ["cat"] + self.cat_files, check=False, files=self.cat_files)

    def panquilt(self, binary, name="panquilt", named=False):
        command = [binary, "-g", self.geometry]
        if self.listed:
            command += ["-l", self.listing]
        else:
            for tile in self.tiles:
                command += ["-i", tile]
        return Command(name + " -o" if named else name, command + ["-o", "{out}"] if named else command,
                       files=self.tiles)

    def peers(self, runs):
        """The joins other tools would do, where the tool is installed and can
        do this one: tiles of one format cut to size, for Netpbm; uniform
        grids alone for vips, which places uneven tiles at a uniform pitch;
        pictures of up to 8192x8192 from up to 1024 files for ImageMagick,
        which holds the whole picture in memory at 8 bytes a pixel."""
        peers = []
        if self.formats != ["rgb8"] or self.kind not in ("tiles", "uneven"):
            return peers
        if shutil.which("pamundice"):
            peers.append(Command("pamundice", ["pamundice", "-across=%d" % self.across, "-down=%d" % self.down,
                                               "-listfile=" + self.listing], runs=runs, peer=True,
                                 files=self.tiles))
        # vips writes a PPM of the same raster (its header holds a comment);
        # the names are given relative to the tiles' folder, as one word.
        names = " ".join(self.names)
        if shutil.which("vips") and self.kind == "tiles" and len(names) < ARGUMENT_LIMIT:
            peers.append(Command("vips arrayjoin", ["vips", "arrayjoin", names, "{out}", "--across",
                                                    str(self.across)], cwd=self.dir, runs=runs, peer=True,
                                 files=self.tiles))
        width, height = self.picture()
        if os.path.exists("/usr/bin/convert") and len(self.tiles) <= 1024 and width * height <= 8192 * 8192:
            command = ["/usr/bin/convert"]
            for row in range(self.down):
                command += ["("] + self.tiles[row * self.across:(row + 1) * self.across] + ["+append", ")"]
            peers.append(Command("convert +append -append", command + ["-append", "{out}"], runs=runs, peer=True,
                                 files=self.tiles))
        return peers

    def cleanup(self, root):
        shutil.rmtree(self.dir)
        for path in [os.path.join(root, self.key + "-single.pnm"), self.listing]:
            if os.path.exists(path):
                os.remove(path)


WORKLOADS = [
    Workload("A", "A 32x32 tiles of 256x256 rgb8 (8192^2)", 32, 32, 256, 256, ["rgb8"]),
    Workload("B", "B 8x8 tiles of 1024x1024 rgb8 (8192^2)", 8, 8, 1024, 1024, ["rgb8"]),
    Workload("C", "C 16x16 tiles 256^2 grey16/rgb8 -> rgb16", 16, 16, 256, 256, ["grey16", "rgb8"], "rgb16"),
    Workload("D", "D 16x16 tiles of 1024x1024 rgb8 (16384^2)", 16, 16, 1024, 1024, ["rgb8"]),
    Workload("E", "E 100x100 tiles of 16x16 rgb8 (10000 files)", 100, 100, 16, 16, ["rgb8"]),
    Workload("F", "F 8 old-style partial strips rgb8 (8192^2)", 1, 8, 8192, 1024, ["rgb8"], kind="strips"),
    Workload("G", "G 4x4 full-size region renders rgb8 (4096^2)", 4, 4, 1024, 1024, ["rgb8"], "rgb8", "regions"),
    Workload("H", "H 8 full-size row strip renders rgb8 (4096^2)", 1, 8, 4096, 512, ["rgb8"], "rgb8", "regions"),
    Workload("I", "I 9x9 uneven tiles rgb8 (8191^2), lists", 9, 9, 8191, 8191, ["rgb8"], kind="uneven", named=True),
    Workload("J", "J 250x200 tiles of 8x8 rgb8 (50000 files), -l", 250, 200, 8, 8, ["rgb8"], listed=True),
]


def file_system(path):
    """The type of the file system that holds path, from /proc/mounts."""
    path, best, kind = os.path.realpath(path), "", "?"
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1].replace("\\040", " ")
                if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


def machine():
    """The processor's model, its cores, the memory and the kernel."""
    model, cpus = platform.processor() or "?", os.cpu_count()
    try:
        info = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
        model = fields.get("Model name", model).strip()
        cpus = fields.get("CPU(s)", str(cpus)).strip()
    except OSError:
        pass
    memory = "?"
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return "%s, %s cores, %s, Linux %s" % (model, cpus, memory, platform.release())


def versions():
    """The peers installed, with their versions."""
    found = []
    for name, argv in [("pamundice", ["pamundice", "-version"]), ("vips", ["vips", "--version"]),
                       ("convert", ["/usr/bin/convert", "-version"])]:
        if shutil.which(argv[0]):
            run = subprocess.run(argv, capture_output=True, text=True)
            text = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
            netpbm = [line.split("Version:")[-1].strip() for line in text if "Netpbm Version" in line]
            found.append("%s (%s)" % (name, (netpbm or text or ["?"])[0].replace("Version: ", "")[:40]))
    return ", ".join(found) or "none"


def spread(values):
    return (min(values), statistics.median(values)) if values else (None, None)


def ratio(value, base):
    return value / base if value is not None and base else None


def show(value, digits=3, suffix=""):
    return ("%.*f%s" % (digits, value, suffix)) if value is not None else "-"


HEADER = "  %-26s %4s %17s %13s %17s %13s %17s  %s" % (
    "command", "runs", "wall s min/med", "x cat", "cpu s min/med", "x cat", "MiB min/med/max", "raster")


def summary(commands, pipe=False):
    """One line for each command: min and median of wall and cpu time and of
    their ratios to cat's (the second command), and the peak memory; below
    panquilt, the ratio of its time to a file to its time with -o."""
    cat = commands[1]
    cat_wall, cat_cpu = spread(cat.walls), spread(cat.cpus)
    lines, records = [], []
    for command in commands:
        wall, cpu = spread(command.walls), spread(command.cpus)
        wall_x = [ratio(v, b) for v, b in zip(wall, cat_wall)]
        cpu_x = [ratio(v, b) for v, b in zip(cpu, cat_cpu)]
        peaks = (min(command.peaks), statistics.median(command.peaks), max(command.peaks)) if command.peaks else ()
        if command.walls:
            lines.append("  %-26s %4d %8s %8s %6s %6s %8s %8s %6s %6s %17s  %s" % (
                command.name, len(command.walls), show(wall[0]), show(wall[1]), show(wall_x[0], 2),
                show(wall_x[1], 2), show(cpu[0]), show(cpu[1]), show(cpu_x[0], 2), show(cpu_x[1], 2),
                "/".join("%.1f" % p for p in peaks), command.raster))
        if command.failure:
            lines.append("  %-26s failed, %s" % (command.name, command.failure))
        named = [other for other in commands if other.name == command.name + " -o"]
        if named and command.walls and named[0].walls and not pipe:
            over = [[ratio(v, b) for v, b in zip(spread(mine), spread(theirs))]
                    for mine, theirs in [(command.walls, named[0].walls), (command.cpus, named[0].cpus)]]
            lines.append("  %-26s %4s %8s %8s %6s %6s %8s %8s %6s %6s" % (
                "  standard output / -o", "", "", "", show(over[0][0], 2), show(over[0][1], 2), "", "",
                show(over[1][0], 2), show(over[1][1], 2)))
        records.append({"name": command.name, "argv": command.argv[:3], "walls": command.walls,
                        "cpus": command.cpus, "peaks_mib": command.peaks, "failure": command.failure,
                        "raster": command.raster, "wall_min_med": wall, "cpu_min_med": cpu,
                        "wall_x_cat_min_med": wall_x, "cpu_x_cat_min_med": cpu_x})
    return lines, records


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--panquilt", default="build/panquilt")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--peer-runs", type=int, default=5,
                        help="how many of the rounds the peers take part in, the first ones (default 5; 0: all)")
    parser.add_argument("--warmup", type=int, default=1,
                        help="rounds run first and not counted, without the peers (default 1)")
    parser.add_argument("--only", default="")
    parser.add_argument("--output-dir", default="", help="where the outputs go (default: beside the tiles)")
    parser.add_argument("--pipe", action="store_true", help="write into a pipe to cat >/dev/null instead")
    parser.add_argument("--named", action="store_true", help="also time panquilt -o on every workload")
    parser.add_argument("--peers", action="store_true", help="time the peers (the default)")
    parser.add_argument("--no-peers", action="store_true", help="leave the peers out")
    parser.add_argument("--baseline", default="", help="another panquilt binary, timed in the same runs")
    parser.add_argument("--json", default="", help="also write every run's figures to this file")
    parser.add_argument("--bare-headers", action="store_true",
                        help="write region renders with bare headers, without POV-Ray's comment lines")
    parser.add_argument("--cold", action="store_true",
                        help="drop the files each command reads from the page cache before each of its runs")
    args = parser.parse_args()
    binary = os.path.abspath(args.panquilt)
    if args.bare_headers:
        make_tiles.povray_comments = lambda: b""
    chosen = [w for w in WORKLOADS if not args.only or w.key in args.only.split(",")]

    root = tempfile.mkdtemp(prefix="panquilt-bench-")
    out_dir = tempfile.mkdtemp(prefix="panquilt-bench-out-", dir=args.output_dir or root)
    where = "into a pipe to cat >/dev/null" if args.pipe else "into new files in %s (%s)" % (
        out_dir, file_system(out_dir))
    print("%s, %s" % (time.strftime("%Y-%m-%d %H:%M"), machine()))
    print("tiles in %s (%s); standard output %s; named outputs in %s (%s)" % (
        root, file_system(root), where, out_dir, file_system(out_dir)))
    print("panquilt %s%s; peers: %s" % (binary, ", baseline " + os.path.abspath(args.baseline) if args.baseline
                                        else "", "left out" if args.no_peers else versions()))
    print("%d rounds%s%s; load average %.1f %.1f %.1f" % (
        args.runs, ", each run from a cold page cache" if args.cold else "", ", peers in the first %d" % args.peer_runs if 0 < args.peer_runs < args.runs and not args.no_peers else "",
        *os.getloadavg()))
    results = {"machine": machine(), "date": time.strftime("%Y-%m-%d %H:%M"), "output": where,
               "args": vars(args), "workloads": []}
    try:
        for workload in chosen:
            workload.prepare(root)
            commands = [workload.panquilt(binary), workload.cat()]
            if args.baseline:
                commands.append(workload.panquilt(os.path.abspath(args.baseline), "baseline"))
            if workload.named or args.named:
                commands.append(workload.panquilt(binary, named=True))
                if args.baseline:
                    commands.append(workload.panquilt(os.path.abspath(args.baseline), "baseline", named=True))
            if not args.no_peers:
                commands += workload.peers(args.peer_runs or None)
            reference = os.path.join(root, "reference.ppm")
            made = subprocess.run([reference if word == "{out}" else word
                                   for word in workload.panquilt(binary, named=True).argv],
                                  stderr=subprocess.DEVNULL).returncode == 0
            load = os.getloadavg()[0]
            measure(commands, out_dir, args.runs, args.pipe, reference if made else None, workload.raster(),
                    args.warmup, args.cold)
            lines, records = summary(commands, args.pipe)
            print("\n%s   (load %.1f to %.1f)" % (workload.title, load, os.getloadavg()[0]))
            print(HEADER)
            print("\n".join(lines), flush=True)
            results["workloads"].append({"key": workload.key, "title": workload.title, "commands": records})
            if os.path.exists(reference):
                os.remove(reference)
            workload.cleanup(root)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
        shutil.rmtree(root)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
