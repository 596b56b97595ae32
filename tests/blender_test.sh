#!/bin/bash
# SPDX-License-Identifier: MIT
# Blender's region renders, made by examples/blender/render_region.py from
# panquilt's plan, joined by panquilt under -s, against Blender's render of
# the whole picture: 8-bit PNGs, Cycles with a fixed seed, the scene built
# here by blender_scene.py.
# - whole-size renders (crop off), 3 x 2 uneven regions;
# - cropped renders of 3 x 3 regions of 175 x 175, a size where the border's
#   plain fractions lose a pixel: each crop must be its cell's size;
# - cropped renders of a plan with a margin, given as plan lines on
#   standard input, joined with -m;
# - a region outside the picture is refused.
# Usage: blender_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
HERE=$(dirname "$(realpath "$0")")
SOURCE=$(dirname "$HERE")
RENDER_REGION=$SOURCE/examples/blender/render_region.py
source "$HERE/report.sh"
if missing blender pngtopnm pamfile; then
    finish "" "the Blender test: $absent not installed (Debian: blender, netpbm)"
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

# blender_run ARGS...: Blender in the background, its log in blender.log;
# a Python error fails it.
blender_run() {
    blender -b "$@" >blender.log 2>&1 || { tail -5 blender.log; return 1; }
}
# pixels PNG: its colour and alpha as one Netpbm stream, to compare.
pixels() { pngtopnm "$1" && pngtopnm -alpha "$1"; }
# size PNG: its width and height.
size() { pngtopnm "$1" | pamfile -size; }
# same NAME JOINED WHOLE
same() {
    cmp -s <(pixels "$2") <(pixels "$3") || fail "$1: the join differs from the whole render"
}

blender_run --factory-startup --python-exit-code 1 -P "$HERE/blender_scene.py" -- "$WORK/scene.blend" ||
    { fail "building the scene"; finish ""; }
# whole SIZE...: the whole picture (at the scene's size, or WIDTH HEIGHT) as
# whole.png.
whole() {
    local size=()
    [ $# = 2 ] && size=(--size "$1" "$2")
    # The region that is the whole picture, so that the picture's size is set
    # as for the regions.
    blender_run scene.blend --python-exit-code 1 -P "$RENDER_REGION" -- "${size[@]}" --output //whole.png \
        0 0 0 "${1:-320}" "${2:-200}" || fail "the whole render"
}
# regions NAME PANQUILT_OPTIONS -- RENDER_REGION_OPTIONS: renders every
# region of the plan, each as a tile-NN.png.
regions() {
    local name=$1 options=() t c r x y w h
    shift
    while [ "$1" != -- ]; do options+=("$1"); shift; done
    shift
    rm -f tile-*.png
    "$PANQUILT" -q "${options[@]}" -p >plan.txt || { fail "$name: the plan"; return 1; }
    while read -r t c r x y w h; do
        blender_run scene.blend --python-exit-code 1 -P "$RENDER_REGION" -- "$@" --output //tile-##.png \
            "$t" "$x" "$y" "$w" "$h" </dev/null || { fail "$name: region $t"; return 1; }
    done <plan.txt
}

# 1. Whole-size region renders, uneven columns.
whole
if regions "whole-size renders" -n 3:2:320:200 -- ; then
    [ "$(size tile-03.png)" = "320 200" ] || fail "whole-size renders: tile-03.png is $(size tile-03.png)"
    if "$PANQUILT" -q -s -n 3:2:320:200 tile-*.png -o joined.png 2>err.txt; then
        same "whole-size renders" joined.png whole.png
    else
        fail "whole-size renders: the join failed: $(cat err.txt)"
    fi
fi

# 2. Cropped renders, at a size whose borders lie where a plain fraction of
#    the width falls short of them.
cp whole.png whole-320x200.png
whole 175 175
if regions "cropped renders" -n 3:3:175:175 -- --size 175 175 --crop; then
    while read -r t c r x y w h; do
        got=$(size "$(printf 'tile-%02d.png' "$t")")
        [ "$got" = "$w $h" ] || fail "cropped renders: region $t is $got, its cell $w x $h"
    done <plan.txt
    if "$PANQUILT" -q -s -n 3:3:175:175 tile-*.png -o joined.png 2>err.txt; then
        same "cropped renders" joined.png whole.png
    else
        fail "cropped renders: the join failed: $(cat err.txt)"
    fi
fi

# 3. Cropped renders of the regions grown by a margin, each given as its
#    plan line on standard input, joined with -m.
cp whole-320x200.png whole.png
rm -f tile-*.png
"$PANQUILT" -q -n 2:2:320:200 -m 16 -p >plan.txt
while read -r line; do
    blender_run scene.blend --python-exit-code 1 -P "$RENDER_REGION" -- --crop --output //tile-##.png <<<"$line" ||
        fail "cropped renders with a margin: region ${line%% *}"
done <plan.txt
[ "$(size tile-01.png)" = "176 116" ] || fail "cropped renders with a margin: tile-01.png is $(size tile-01.png)"
if "$PANQUILT" -q -s -n 2:2:320:200 -m 16 tile-*.png -o joined.png 2>err.txt; then
    same "cropped renders with a margin" joined.png whole.png
else
    fail "cropped renders with a margin: the join failed: $(cat err.txt)"
fi

# 5. A region outside the picture.
blender -b scene.blend --python-exit-code 1 -P "$RENDER_REGION" -- 1 300 0 21 10 >blender.log 2>&1 &&
    fail "a region outside the picture was rendered"
grep -q "render_region.py: the region 21x10 at 300,0 is not inside the 320x200 picture" blender.log ||
    { fail "a region outside the picture: the message"; tail -3 blender.log; }

finish "the Blender test passed"
