#!/bin/bash
# SPDX-License-Identifier: MIT
# Tiles that carry a margin (-m), end to end:
# - POV-Ray renders of the plan's grown regions, whole-size as POV-Ray
#   writes them and cut to their region with pamcut, joined with -m under
#   -s: the whole render;
# - tiles cut by pamdice with overlaps (grown right and below), joined alike;
# - a piece grown by another margin is refused under -s;
# - region renders whose cell is black, holding their neighbours' pixels in
#   the margin, are not taken for misplaced ones, while a render named in
#   the wrong place still is;
#   (PPM and EXR);
# - a render with alpha whose cell is transparent (colour there, alpha 0)
#   holds nothing in its cell.
# Usage: margin_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
HERE=$(dirname "$(realpath "$0")")
SOURCE=$(dirname "$HERE")
source "$HERE/report.sh"
if missing pamcut pamdice pnmtopng python3; then
    finish "" "the margin test: $absent not installed (Debian: netpbm, python3)"
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
panquilt() { "$PANQUILT" "$@"; }

# join NAME PANQUILT_ARGS...: a quiet strict join into joined.ppm, which
# must be whole.ppm.
join() {
    local name=$1
    shift
    if panquilt -q -s "$@" -o joined.ppm 2>err.txt; then
        cmp -s joined.ppm whole.ppm || fail "$name: the join differs from the whole picture"
    else
        fail "$name: the join failed: $(cat err.txt)"
    fi
}

# 1. POV-Ray renders of the grown regions.
width=160 height=120 margin=16
if missing povray; then
    skip "POV-Ray renders with a margin" "$absent not installed (Debian: povray)"
    # A picture of its own for what follows.
    python3 -c "
import sys
w, h = $width, $height
sys.stdout.buffer.write(b'P6\n%d %d\n255\n' % (w, h) + bytes((x * 7 + y * 3 + c * 50) % 256 for y in range(h) for x in range(w) for c in range(3)))
" >whole.ppm
else
    render() {
        povray +I"$SOURCE/examples/scene.pov" +W$width +H$height -A -D -V +FP "$@" 2>/dev/null
    }
    render +Opov-whole.ppm || fail "the whole render"
    # With panquilt's header, to compare.
    pamcut -left 0 pov-whole.ppm >whole.ppm
    panquilt -q -n 3:2:$width:$height -m $margin -p >plan.txt
    [ "$(head -n 2 plan.txt)" = $'1 1 1 0 0 69 76\n2 2 1 37 0 85 76' ] || fail "the plan with a margin: $(head -n 2 plan.txt)"
    while read -r t c r x y w h; do
        render +SC$((x + 1)) +EC$((x + w)) +SR$((y + 1)) +ER$((y + h)) +Orender-$t.ppm || fail "region $t"
        pamcut -left "$x" -top "$y" -width "$w" -height "$h" render-$t.ppm >cut-$t.ppm
    done <plan.txt
    join "whole-size POV-Ray renders of the grown regions" -n 3:2:$width:$height -m $margin render-{1..6}.ppm
    join "POV-Ray renders of the grown regions, cut with pamcut" -n 3:2:$width:$height -m $margin cut-{1..6}.ppm
    # Without -m the grown pieces are not cells.
    panquilt -q -s -n 3:2:$width:$height cut-{1..6}.ppm -o joined.ppm 2>err.txt &&
        fail "grown pieces joined without -m under -s"
    [ "$(cat err.txt)" = "Error:   file cut-1.ppm is 69x76: tile 1 is 53x60 and the image 160x120" ] ||
        fail "grown pieces without -m: $(cat err.txt)"
    ran=1
fi

# 2. pamdice's overlapping tiles: a tile's width and height include the
#    overlap, and each next one starts the overlap before its end.
tile=40
pamdice -outstem=dice -width=$((tile + margin)) -height=$((tile + margin)) -hoverlap=$margin -voverlap=$margin whole.ppm
pieces=()
for r in 0 1 2; do for c in 0 1 2 3; do pieces+=("dice_${r}_$c.ppm"); done; done
join "pamdice's tiles with overlaps" -g $tile:$tile:$width:$height -m $margin "${pieces[@]}"

# 3. Grown by another margin than -m tells.
printf 'old image\n' >kept.ppm
panquilt -q -s -n 3:2:$width:$height -m $((margin - 1)) cut-{1..6}.ppm -o kept.ppm 2>err.txt &&
    fail "a margin of $((margin - 1)) for pieces grown by $margin was taken"
[ "$(cat err.txt)" = "Error:   file cut-1.ppm is 69x76: tile 1 is 53x60 and the image 160x120" ] ||
    fail "another margin: $(cat err.txt)"
cmp -s kept.ppm <(printf 'old image\n') || fail "another margin: the old output was changed"

# 4. The misplaced-render check. A 30 x 20 picture in 3 x 2 cells of 10 x 10
#    whose middle cell of the top row is black; whole-size renders of each
#    cell grown by 3, black outside their region.
python3 - <<'EOF'
w, h, m = 30, 20, 3
def lit(x, y):
    return not (10 <= x < 20 and y < 10)
def pixel(x, y):
    return bytes((40 + x * 5, 60 + y * 7, 90)) if lit(x, y) else bytes(3)
with open("picture.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(pixel(x, y) for y in range(h) for x in range(w)))
n = 0
for top in (0, 10):
    for left in (0, 10, 20):
        n += 1
        def inside(x, y):
            return left - m <= x < left + 10 + m and top - m <= y < top + 10 + m
        with open("cell-%d.ppm" % n, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) +
                    b"".join(pixel(x, y) if inside(x, y) else bytes(3) for y in range(h) for x in range(w)))
EOF
cells=(cell-{1..6}.ppm)
if panquilt -q -s -n 3:2:30:20 -m 3 "${cells[@]}" -o joined.ppm 2>err.txt; then
    cmp -s joined.ppm picture.ppm || fail "a black cell with its margin: the join differs from the picture"
else
    fail "a black cell with its margin was refused: $(cat err.txt)"
fi
panquilt -q -n 3:2:30:20 "${cells[@]}" -o joined.ppm 2>err.txt
[ "$(cat err.txt)" = "Warning: file cell-2.ppm holds nothing in its cell: its render lies in the cell at column 1, row 1" ] ||
    fail "a black cell with its margin, joined without -m: $(cat err.txt)"
swapped=(cell-1.ppm cell-5.ppm cell-3.ppm cell-4.ppm cell-2.ppm cell-6.ppm)
panquilt -q -s -n 3:2:30:20 -m 3 "${swapped[@]}" -o joined.ppm 2>err.txt &&
    fail "a render named in another cell's place was taken with -m"
[ "$(cat err.txt)" = "Error:   file cell-5.ppm holds nothing in its cell: its render lies in the cell at column 2, row 2" ] ||
    fail "a render named in another cell's place, with -m: $(cat err.txt)"

# The same renders as EXR, read by their windows.
if missing oiiotool; then
    skip "EXR renders with a margin" "$absent not installed (Debian: openimageio-tools)"
else
    for f in picture "${cells[@]%.ppm}"; do oiiotool "$f.ppm" -d half -o "$f.exr"; done
    if panquilt -q -s -n 3:2:30:20 -m 3 "${cells[@]/.ppm/.exr}" -o joined.exr 2>err.txt; then
        oiiotool --diff --fail 0 --failpercent 0 joined.exr picture.exr >diff.txt 2>&1 ||
            fail "EXR renders, a black cell with its margin: the join differs from the picture"
    else
        fail "EXR renders, a black cell with its margin, was refused: $(cat err.txt)"
    fi
    panquilt -q -n 3:2:30:20 "${cells[@]/.ppm/.exr}" -o joined.exr 2>err.txt
    [ "$(cat err.txt)" = "Warning: file cell-2.exr holds nothing in its cell: its render lies in the cell at column 1, row 1" ] ||
        fail "EXR renders, a black cell with its margin, joined without -m: $(cat err.txt)"
    panquilt -q -s -n 3:2:30:20 -m 3 "${swapped[@]/.ppm/.exr}" -o joined.exr 2>err.txt &&
        fail "an EXR render named in another cell's place was taken with -m"
    [ "$(cat err.txt)" = "Error:   file cell-5.exr holds nothing in its cell: its render lies in the cell at column 2, row 2" ] ||
        fail "an EXR render named in another cell's place, with -m: $(cat err.txt)"
fi

# 5. Alpha: the render of the top left cell, named for the top right one,
#    holds colour (1, 1, 1) at alpha 0 outside its region, as a dithered
#    render does.
python3 - <<'EOF'
w, h = 30, 20
with open("rgb.ppm", "wb") as f, open("mask.pgm", "wb") as a:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    a.write(b"P5\n%d %d\n255\n" % (w, h))
    for y in range(h):
        for x in range(w):
            inside = x < 10 and y < 10
            f.write(bytes((200, 100, 50)) if inside else bytes((1, 1, 1)))
            a.write(bytes((255,)) if inside else bytes((0,)))
EOF
pnmtopng -alpha=mask.pgm rgb.ppm >stray.png
for output in joined.png joined.ppm; do
    panquilt -q -n 3:2:30:20 -m 3 cell-1.ppm cell-2.ppm stray.png cell-4.ppm cell-5.ppm cell-6.ppm -o $output 2>err.txt
    [ "$(head -n 1 err.txt)" = "Warning: file stray.png holds nothing in its cell: its render lies in the cell at column 1, row 1" ] ||
        fail "a transparent cell, into $output: $(cat err.txt)"
done

finish "the margin test passed"
