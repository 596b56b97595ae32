#!/bin/sh
# Renders examples/scene.pov as 4 x 3 region renders of 64 x 64 pixels, the
# way a render farm would hand them out, and cuts each region out of its
# full-size partial render. Needs povray and Netpbm's pamcut.
set -eu
cd "$(dirname "$0")"
width=256 height=192 size=64
mkdir -p tiles
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=0
for row in 0 1 2; do
    for col in 0 1 2 3; do
        name=$(printf 'tiles/tile-%02d.ppm' "$n")
        povray +Iscene.pov +O"$work/part.ppm" +FP +W$width +H$height -A -D -V \
            +SC$((col * size + 1)) +EC$(((col + 1) * size)) \
            +SR$((row * size + 1)) +ER$(((row + 1) * size)) 2>/dev/null
        pamcut -left $((col * size)) -top $((row * size)) -width $size -height $size "$work/part.ppm" >"$name"
        n=$((n + 1))
    done
done
echo "$size:$size:$width:$height" >tiles/geometry

# The picture of the tiles for the README: each tile framed in white.
if command -v pnmpad >/dev/null && command -v pnmcat >/dev/null && command -v pnmtopng >/dev/null; then
    for n in $(seq 0 11); do
        pnmpad -white -left 3 -right 3 -top 3 -bottom 3 "$(printf 'tiles/tile-%02d.ppm' "$n")" >"$work/framed-$n.ppm"
    done
    for row in 0 1 2; do
        pnmcat -lr "$work/framed-$((row * 4)).ppm" "$work/framed-$((row * 4 + 1)).ppm" \
            "$work/framed-$((row * 4 + 2)).ppm" "$work/framed-$((row * 4 + 3)).ppm" >"$work/row-$row.ppm"
    done
    pnmcat -tb "$work/row-0.ppm" "$work/row-1.ppm" "$work/row-2.ppm" | pnmtopng -compression 9 >tiles.png
fi
