#!/bin/bash
# SPDX-License-Identifier: MIT
# Outputs that must be written in place, as a user who is not root would
# have them: a file with a second hard link, and a writable file in a
# directory the user may not create files in. The output lies on ext4 (a
# loop mount) and $TMPDIR on tmpfs, so the image is copied in across file
# systems. Every run that fails (a strict run over renders found misplaced
# or cut short while writing, a read error, a full $TMPDIR) leaves the old
# file byte for byte as it was; a good run leaves the exact image in it,
# with its links and its inode.
# Usage: in_place_test.sh path/to/panquilt
set -u
PANQUILT_BINARY=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/report.sh"
if [ "$(id -u)" != 0 ]; then
    finish "" "the outputs written in place need root, for the mounts and to run as another user"
fi
if missing setpriv mkfs.ext4 python3 strace; then
    finish "" "$absent not installed (Debian: util-linux, e2fsprogs, python3, strace)"
fi
if [ -n "${RUNNER:-}" ]; then
    finish "" "the outputs written in place mount file systems and run as another user: not under a runner"
fi
source "$(dirname "$(realpath "$0")")/scratch.sh"
chmod 755 "$WORK"
cd "$WORK" || exit 1
mkdir ext4 tmp full
truncate -s 32M ext4.img && mkfs.ext4 -q -F ext4.img && mount -o loop ext4.img ext4 2>/dev/null ||
    finish "" "cannot loop-mount an ext4 image here"
mounted+=("$WORK/ext4")
mount -t tmpfs -o size=4m,mode=1777 none tmp && mounted+=("$WORK/tmp") &&
    mount -t tmpfs -o size=4k,mode=1777 none full && mounted+=("$WORK/full") ||
    finish "" "cannot mount a tmpfs here"

# A 96 x 64 picture of 16-bit samples that are never zero, split 4 x 2:
# region renders of each cell (black outside it) and the whole picture.
python3 - <<'PYTHON' || fail "fixtures"
import random
random.seed(29)
width, height, columns, rows = 96, 64, 4, 2
whole = bytes(random.randint(1, 255) for _ in range(width * height * 6))
header = b"P6\n%d %d\n65535\n" % (width, height)
open("whole.ppm", "wb").write(header + whole)
for row in range(rows):
    for column in range(columns):
        render = bytearray(len(whole))
        cw, ch = width // columns, height // rows
        for y in range(row * ch, (row + 1) * ch):
            start = (y * width + column * cw) * 6
            render[start:start + cw * 6] = whole[start:start + cw * 6]
        open("render-%d.ppm" % (row * columns + column + 1), "wb").write(header + render)
PYTHON
renders=() && for t in $(seq 8); do renders+=("$WORK/render-$t.ppm"); done
swapped=("${renders[@]}") && swapped[1]=${renders[2]} && swapped[2]=${renders[1]}
# Cut at its tile row's height: read as an older strip, found while writing.
head -c $(($(head -n 3 render-6.ppm | wc -c) + 32 * 96 * 6)) render-6.ppm >cut.ppm
cut=("${renders[@]}") && cut[5]=$WORK/cut.ppm

# The outputs, owned by nobody: one with a second link in a directory of
# its own, one in a directory only root may write.
mkdir ext4/linked ext4/fixed
chown nobody:nogroup ext4/linked
head -c 100000 /dev/urandom >old.bin
fresh() {
    rm -f ext4/linked/out.ppm ext4/linked/link.ppm
    cp old.bin ext4/linked/out.ppm && ln ext4/linked/out.ppm ext4/linked/link.ppm
    cp old.bin ext4/fixed/out.ppm
    chown nobody:nogroup ext4/linked/out.ppm ext4/fixed/out.ppm
    chmod 555 ext4/fixed
}
as_nobody() { TMPDIR=$tmpdir setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

# kept NAME TMPDIR MESSAGE COMMAND...: fails with the message (OUTPUT in it
# standing for the output's name), and the old file is kept.
kept() {
    local name=$1 message=$3 output
    tmpdir=$2
    shift 3
    for output in linked fixed; do
        fresh
        as_nobody "$@" -o "ext4/$output/out.ppm" 2>err.txt
        status=$?
        [ "$status" = 1 ] && grep -qxF "Error:   ${message//OUTPUT/ext4/$output/out.ppm}" err.txt ||
            fail "$name, $output: status $status, $(tail -n 2 err.txt | head -n 1)"
        cmp -s "ext4/$output/out.ppm" old.bin || fail "$name, $output: the old file was changed"
        [ "$output" = linked ] && [ "$(stat -c %h ext4/linked/out.ppm)" != 2 ] && fail "$name: a link was lost"
    done
}
kept "strict, renders swapped" "$WORK/tmp" \
    "file $WORK/render-3.ppm holds nothing in its cell: its render lies in the cell at column 3, row 1" \
    "$PANQUILT_BINARY" -q -s -n 4:2:96:64 "${swapped[@]}"
kept "strict, a render cut short" "$WORK/tmp" "file $WORK/cut.ppm is cut short: 768 pixels are missing" \
    "$PANQUILT_BINARY" -q -s -n 4:2:96:64 "${cut[@]}"
kept "a read error" "$WORK/tmp" "Error reading from file $WORK/render-7.ppm: Input/output error" \
    strace -f -qq -o /dev/null -P "$WORK/render-7.ppm" -e trace=pread64,preadv \
    -e inject=pread64:error=EIO:when=2+ -e inject=preadv:error=EIO \
    "$PANQUILT_BINARY" -q -n 4:2:96:64 "${renders[@]}"
kept "a full TMPDIR" "$WORK/full" \
    "error writing output OUTPUT through a temporary file in $WORK/full (TMPDIR): No space left on device" \
    "$PANQUILT_BINARY" -q -n 4:2:96:64 "${renders[@]}"
kept "no TMPDIR" "$WORK/none" \
    "can't make a temporary file for output OUTPUT in $WORK/none (TMPDIR): No such file or directory" \
    "$PANQUILT_BINARY" -q -n 4:2:96:64 "${renders[@]}"

# Good runs: the image in the same inode, the links kept.
tmpdir=$WORK/tmp
fresh
for output in linked fixed; do
    inode=$(stat -c %i "ext4/$output/out.ppm")
    as_nobody "$PANQUILT_BINARY" -q -s -n 4:2:96:64 "${renders[@]}" -o "ext4/$output/out.ppm" 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s "ext4/$output/out.ppm" whole.ppm || fail "good run, $output: status $status, $(cat err.txt)"
    [ "$(stat -c %i "ext4/$output/out.ppm")" = "$inode" ] || fail "good run, $output: replaced, not written in place"
done
cmp -s ext4/linked/link.ppm whole.ppm && [ "$(stat -c %h ext4/linked/out.ppm)" = 2 ] || fail "good run: the second link lost the image"
ls -A "$WORK/tmp" | grep -q . && fail "a temporary file was left in TMPDIR: $(ls -A "$WORK/tmp")"
finish "all checks of outputs written in place passed"
