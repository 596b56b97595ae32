#!/bin/bash
# SPDX-License-Identifier: MIT
# Tiles that change while the image is joined, on ext4, where a file removed
# and made anew gets the freed inode number back: one opened again for its
# row of tiles (2000 tiles under a limit of 64 open files), and one kept open
# and written over in place, as a renderer rewriting its output does. Each
# is named, the status is 1, and a named output keeps its old bytes. The
# writer is held back before the last row: on a full pipe, or by a tracer
# that delays the output's open.
# Usage: changed_test.sh path/to/panquilt
set -u
PANQUILT_BINARY=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/report.sh"
[ "$(id -u)" = 0 ] || finish "" "the tiles that change need root, to loop-mount ext4"
missing mkfs.ext4 python3 strace && finish "" "$absent not installed (Debian: e2fsprogs, python3, strace)"
[ -n "${RUNNER:-}" ] && finish "" "the tiles that change mount ext4 and trace the run: not under a runner"
source "$(dirname "$(realpath "$0")")/scratch.sh"
cd "$WORK" || exit 1
mkdir ext4
truncate -s 64M ext4.img && mkfs.ext4 -q -F ext4.img && mount -o loop ext4.img ext4 2>/dev/null ||
    finish "" "cannot loop-mount an ext4 image here"
mounted+=("$WORK/ext4")
cd ext4 || exit 1

# 2000 grey tiles of 64 x 32, 25 across and 80 down: an image of 4 MB, more
# than a grown pipe and the output buffer hold before the last row.
python3 - <<'PYTHON' || fail "fixtures"
import random
random.seed(29)
for t in range(1, 2001):
    open("tile-%d.pgm" % t, "wb").write(b"P5\n64 32\n255\n" + bytes(random.randrange(256) for _ in range(64 * 32)))
PYTHON
seq -f 'tile-%.0f.pgm' 2000 >tiles.txt
geometry=(-g 64:32:1600:2560)
last=tile-1990.pgm
cp "$last" last.keep
# The same length and header, other pixels.
anew() { python3 -c 'import sys; sys.stdout.buffer.write(b"P5\n64 32\n255\n" + bytes(range(256)) * 8)'; }

# named CASE: status 1 and the last tile named as changed.
named() {
    [ "$status" = 1 ] && grep -qx "Error:   file $last changed while the image was joined" err.txt ||
        fail "$1: status $status, $(tail -n 2 err.txt | head -n 1)"
}

# Opened again for its row: removed and written anew, with its inode back.
inode=$(stat -c %i "$last")
(ulimit -n 64 && exec "$PANQUILT_BINARY" -q "${geometry[@]}" -l tiles.txt) 2>err.txt |
    { head -c 1 >/dev/null; rm "$last"; anew >"$last"; cat >/dev/null; }
status=${PIPESTATUS[0]}
named "removed and written anew, opened again"
[ "$(stat -c %i "$last")" = "$inode" ] || echo "note: ext4 gave the tile written anew another inode here"
cp last.keep "$last"

# Kept open, written over in place.
"$PANQUILT_BINARY" -q "${geometry[@]}" -l tiles.txt 2>err.txt |
    { head -c 1 >/dev/null; anew | dd of="$last" conv=notrunc status=none; cat >/dev/null; }
status=${PIPESTATUS[0]}
named "kept open, written over in place"
cp last.keep "$last"

# Into a named output, the change made while the tracer holds the output's
# open back (every header read by then): the old output stays.
# held CASE ACTION [LIMIT]
held() {
    local pid
    printf 'old image\n' >out.pgm
    rm -f trace.txt
    (ulimit -n "${3:-unlimited}" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
     exec env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o trace.txt -P out.pgm \
        -e trace=openat -e inject=openat:delay_enter=1000000:when=1 \
        "$PANQUILT_BINARY" -q "${geometry[@]}" -l tiles.txt -o out.pgm) 2>err.txt &
    pid=$!
    for _ in $(seq 500); do grep -q 'openat(AT_FDCWD, "out.pgm"' trace.txt 2>/dev/null && break; sleep 0.02; done
    eval "$2"
    wait "$pid"
    status=$?
    named "$1"
    [ "$(cat out.pgm)" = "old image" ] || fail "$1: the old output was changed"
    cp last.keep "$last"
}
held "kept open, written over in place, into a file" 'anew | dd of="$last" conv=notrunc status=none'
held "removed and written anew, into a file" 'rm "$last"; anew >"$last"' 64
# Unchanged, the same runs join.
"$PANQUILT_BINARY" -q "${geometry[@]}" -l tiles.txt -o whole.pgm 2>err.txt && [ ! -s err.txt ] ||
    fail "unchanged: $(cat err.txt)"
(ulimit -n 64 && exec "$PANQUILT_BINARY" -q "${geometry[@]}" -l tiles.txt) 2>err.txt | cmp -s - whole.pgm ||
    fail "unchanged, opened again: $(cat err.txt)"
cd "$WORK" || exit 1
finish "all checks of tiles that change during the join passed"
