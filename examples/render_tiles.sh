#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders examples/scene.pov as 2 x 2 region renders of 80 x 60 pixels, the
# way a render farm hands them out, and keeps each as POV-Ray 3.7 writes it:
# the whole 160 x 120 picture with the region's pixels in place and the rest
# black. panquilt joins them as they are. Also records the checksum of the
# whole picture rendered at once, which `make demo` compares with the join.
# Needs povray; the picture of the tiles for the README needs Netpbm.
set -eu
cd "$(dirname "$0")"
width=160 height=120 region_width=80 region_height=60
render() {
    out=$1
    shift
    povray +Iscene.pov +O"$out" +FP +W$width +H$height -A -D -V "$@" 2>/dev/null
}
rm -rf tiles
mkdir tiles
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=0
for row in 0 1; do
    for col in 0 1; do
        # Fixed-width numbers keep the tiles in order in a shell glob.
        render "$(printf 'tiles/tile-%02d.ppm' "$n")" \
            +SC$((col * region_width + 1)) +EC$(((col + 1) * region_width)) \
            +SR$((row * region_height + 1)) +ER$(((row + 1) * region_height))
        n=$((n + 1))
    done
done
echo "$region_width:$region_height" >tiles/geometry
# The whole render, with its header as panquilt writes one (no comments).
render "$work/whole.ppm"
{ printf 'P6\n%d %d\n255\n' $width $height; tail -c $((width * height * 3)) "$work/whole.ppm"; } | sha256sum | cut -d' ' -f1 >tiles/whole.sha256

# The picture of the tiles for the README: each file framed in white.
if command -v pnmpad >/dev/null && command -v pnmcat >/dev/null && command -v pnmtopng >/dev/null; then
    for n in 0 1 2 3; do
        pnmpad -white -left 3 -right 3 -top 3 -bottom 3 "$(printf 'tiles/tile-%02d.ppm' "$n")" >"$work/framed-$n.ppm"
    done
    pnmcat -lr "$work/framed-0.ppm" "$work/framed-1.ppm" >"$work/row-0.ppm"
    pnmcat -lr "$work/framed-2.ppm" "$work/framed-3.ppm" >"$work/row-1.ppm"
    pnmcat -tb "$work/row-0.ppm" "$work/row-1.ppm" | pnmtopng -compression 9 >tiles.png
fi
