#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Line and branch coverage per file, from an lcov trace (llvm-cov export
-format=lcov) on standard input. With --missed, also the lines and the
branches not reached, as file:line.

Lines between LCOV_EXCL_START and LCOV_EXCL_STOP comments, and lines with an
LCOV_EXCL_LINE comment, are left out of both counts; the branches of lines
with an LCOV_EXCL_BR_LINE comment are left out of the branch count. They mark
the signal handlers and the failures of system calls, which no input of a
fuzzer can bring about and which the end-to-end tests reach instead. With
--all, nothing is left out (the whole suite's coverage, tests/coverage.sh).
"""
import sys


def excluded_lines(path):
    """The lines left out of both counts, and those left out of the branches."""
    lines, branch_lines, inside = set(), set(), False
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, text in enumerate(source, 1):
            if "LCOV_EXCL_START" in text:
                inside = True
            if inside or "LCOV_EXCL_LINE" in text:
                lines.add(number)
            if "LCOV_EXCL_BR_LINE" in text:
                branch_lines.add(number)
            if "LCOV_EXCL_STOP" in text:
                inside = False
    return lines, branch_lines


def main():
    files, current = {}, None
    for record in sys.stdin:
        record = record.strip()
        if record.startswith("SF:"):
            current = files.setdefault(record[3:], {"lines": {}, "branches": {}})
        elif record.startswith("DA:") and current is not None:
            line, hits = record[3:].split(",")[:2]
            current["lines"][int(line)] = current["lines"].get(int(line), 0) + int(hits)
        elif record.startswith("BRDA:") and current is not None:
            line, block, branch, hits = record[5:].split(",")
            key = (int(line), block, branch)
            taken = 0 if hits == "-" else int(hits)
            current["branches"][key] = current["branches"].get(key, 0) + taken

    missed = "--missed" in sys.argv[1:]
    everything = "--all" in sys.argv[1:]
    arguments = [a for a in sys.argv[1:] if a not in ("--missed", "--all")]
    root = arguments[0] if arguments else ""
    totals = [0, 0, 0, 0]
    print(f"{'file':<28} {'lines':>13} {'branches':>15}")
    for path in sorted(files):
        skip, skip_branches = (set(), set()) if everything else excluded_lines(path)
        lines = {n: h for n, h in files[path]["lines"].items() if n not in skip}
        branches = {k: h for k, h in files[path]["branches"].items()
                    if k[0] not in skip and k[0] not in skip_branches}
        counts = [sum(1 for h in lines.values() if h), len(lines),
                  sum(1 for h in branches.values() if h), len(branches)]
        totals = [a + b for a, b in zip(totals, counts)]
        print(f"{path.removeprefix(root):<28} {percent(counts[0], counts[1])} {percent(counts[2], counts[3])}")
        if missed:
            for number in sorted(n for n, h in lines.items() if not h):
                print(f"    line not reached: {path.removeprefix(root)}:{number}")
            for number in sorted({k[0] for k, h in branches.items() if not h}):
                print(f"    branch not taken: {path.removeprefix(root)}:{number}")
    print(f"{'total':<28} {percent(totals[0], totals[1])} {percent(totals[2], totals[3])}")


def percent(hit, count):
    share = f"{100.0 * hit / count:6.1f} %" if count else "     - "
    return f"{share} {hit:>4}/{count:<4}"


if __name__ == "__main__":
    main()
