#!/bin/sh
# Renders examples/scene.pov as 4 x 3 region renders of 80 x 80 pixels, the
# way a render farm would hand them out, and cuts each region out of its
# full-size partial render. Needs povray and Netpbm's pamcut.
set -eu
cd "$(dirname "$0")"
width=320 height=240 size=80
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
