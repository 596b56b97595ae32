#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the examples of README.md and man/panquilt.1, each as it is written
# there, on pictures made by POV-Ray and Netpbm, and checks every image
# against the real tools' own: a documented command that gives a wrong image
# is a bug. Keep the commands here the same as in the documents.
# Usage: docs_test.sh path/to/panquilt
set -u
BIN_DIR=$(dirname "$(realpath "$1")")
SOURCE=$(realpath "$(dirname "$0")/..")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
PATH=$BIN_DIR:$PATH
source "$SOURCE/tests/report.sh"
missing povray pamdice pamcut pamtopnm pnmtopng pngtopam ppmpat &&
    finish "" "the documents' examples need POV-Ray and Netpbm: $absent not installed (Debian: povray, netpbm)"
cp "$SOURCE/examples/scene.pov" .
povray scene.pov +W640 +H480 -A -D +FP +Orender.ppm 2>/dev/null
pamtopnm render.ppm >render.pnm  # the whole render, without POV-Ray's comments

# A grid of 2 x 2 tiles of 64 x 64 pixels (README, manual).
ppmpat -g2 -color=rgb:ff/40/00,rgb:00/80/ff 128 128 >grid.ppm
pamcut -left 0 -top 0 -width 64 -height 64 grid.ppm >a.ppm
pamcut -left 64 -top 0 -width 64 -height 64 grid.ppm >b.ppm
pamcut -left 0 -top 64 -width 64 -height 64 grid.ppm >c.ppm
pamcut -left 64 -top 64 -width 64 -height 64 grid.ppm >d.ppm
panquilt -g 64:64:128:128 -i a.ppm -i b.ppm -i c.ppm -i d.ppm \
    -o whole.ppm 2>/dev/null
cmp -s whole.ppm grid.ppm || fail "grid of 2 x 2 tiles"
panquilt -g 64:64:128:128 -i a.ppm -i b.ppm -i c.ppm -i d.ppm 2>/dev/null | pnmtopng >whole.png
pngtopam whole.png | cmp -s - grid.ppm || fail "grid of 2 x 2 tiles into a PNG"

# POV-Ray 3.7 row strips joined as they are (README, manual).
for i in 0 1 2 3; do
  povray scene.pov +W640 +H480 -A -D +FP \
      +SR$((i*120+1)) +ER$((i*120+120)) +Ostrip$i.ppm 2>/dev/null
done
panquilt -g 640:120 -i strip0.ppm -i strip1.ppm -i strip2.ppm \
    -i strip3.ppm -o whole.ppm 2>/dev/null
cmp -s whole.ppm render.pnm || fail "POV-Ray row strips"

# The same strips named in a list file and on standard input, quietly (README).
rm -f whole.ppm
printf '%s\n' strip0.ppm strip1.ppm strip2.ppm strip3.ppm >strips.txt
panquilt -q -g 640:120 -l strips.txt -o whole.ppm 2>quiet.txt
cmp -s whole.ppm render.pnm && [ ! -s quiet.txt ] || fail "POV-Ray row strips from a list file"
rm -f whole.ppm
ls strip*.ppm | panquilt -q -g 640:120 -l - >whole.ppm 2>quiet.txt
cmp -s whole.ppm render.pnm && [ ! -s quiet.txt ] || fail "POV-Ray row strips from a list on standard input"

# 4 x 3 POV-Ray regions through a shell glob into a PNG (manual).
n=0; for row in 0 1 2; do for col in 0 1 2 3; do
  povray scene.pov +W640 +H480 -A -D +FP \
      +Oregion-$(printf %02d $n).ppm \
      +SC$((col*160+1)) +EC$((col*160+160)) \
      +SR$((row*160+1)) +ER$((row*160+160)) 2>/dev/null
  n=$((n+1))
done; done
panquilt -g 160:160 $(printf -- '-i %s ' region-*.ppm) -o whole.png 2>/dev/null
pngtopam whole.png | cmp -s - render.pnm || fail "POV-Ray regions through a glob"

# Tiles cut by pamdice, the right and bottom ones smaller (README, manual).
ppmpat -g2 -color=rgb:ff/40/00,rgb:00/80/ff 250 150 >whole.ppm
pamdice -outstem=tile -width=100 -height=100 whole.ppm     # 250 x 150: 3 x 2 tiles
panquilt -g 100:100:250:150 \
    -i tile_0_0.ppm -i tile_0_1.ppm -i tile_0_2.ppm \
    -i tile_1_0.ppm -i tile_1_1.ppm -i tile_1_2.ppm -o joined.ppm 2>/dev/null
cmp -s joined.ppm whole.ppm || fail "pamdice tiles"

# 3 x 3 POV-Ray regions of a 701 x 467 picture split at uneven borders,
# joined with lists (README, manual).
povray scene.pov +W701 +H467 -A -D +FP +Ofarm.ppm 2>/dev/null
pamtopnm farm.ppm >farm.pnm
n=0
for rows in 1:155 156:311 312:467; do
  for cols in 1:233 234:467 468:701; do
    povray scene.pov +W701 +H467 -A -D +FP +Oregion-$n.ppm \
        +SC${cols%:*} +EC${cols#*:} +SR${rows%:*} +ER${rows#*:} 2>/dev/null
    n=$((n+1))
  done
done
panquilt -g 233,234,234:155,156,156 \
    $(printf -- '-i %s ' region-?.ppm) -o whole.ppm 2>/dev/null
cmp -s whole.ppm farm.pnm || fail "POV-Ray regions joined with lists"
panquilt -g 233,234,234:155,156,156:701:467 $(printf -- '-i %s ' region-?.ppm) -o whole.ppm 2>/dev/null
cmp -s whole.ppm farm.pnm || fail "POV-Ray regions joined with lists and totals"

# A farm's run of a 997 x 631 16-bit picture split 5 x 3: the render loop
# driven by the plan, and a strict join through a glob of zero-padded names
# (README) or from the list the loop writes (manual).
povray scene.pov +W997 +H631 -A -D +FP16 +Ofarm16.ppm 2>/dev/null
pamtopnm farm16.ppm >farm16.pnm
panquilt -q -n 5:3:997:631 -p | {
  while read -r t c r x y w h; do
    povray scene.pov +W997 +H631 -A -D +FP16 +SC$((x+1)) +EC$((x+w)) \
      +SR$((y+1)) +ER$((y+h)) +Otile-$(printf %03d $t).ppm 2>/dev/null &
  done
  wait
}
panquilt -s -n 5:3:997:631 tile-*.ppm -o whole.ppm 2>/dev/null
cmp -s whole.ppm farm16.pnm || fail "farm render loop from the plan, joined strictly through a glob"
rm -f whole.ppm
panquilt -q -n 5:3:997:631 -p | {
  while read -r t c r x y w h; do
    povray scene.pov +W997 +H631 -A -D +FP16 +SC$((x+1)) +EC$((x+w)) \
      +SR$((y+1)) +ER$((y+h)) +Oregion$t.ppm >/dev/null 2>&1 &
    echo region$t.ppm
  done >regions.txt
  wait
}
panquilt -s -n 5:3:997:631 -l regions.txt -o whole.ppm 2>/dev/null
cmp -s whole.ppm farm16.pnm || fail "farm render loop from the plan, joined strictly from the list it writes"

# The same loop without +FP: POV-Ray's own PNG renders, joined strictly into
# a PNG (README, manual).
povray scene.pov +W997 +H631 -A -D +Ofarm8.png 2>/dev/null
pngtopam farm8.png >farm8.pnm
panquilt -q -n 5:3:997:631 -p | {
  while read -r t c r x y w h; do
    povray scene.pov +W997 +H631 -A -D +SC$((x+1)) +EC$((x+w)) \
      +SR$((y+1)) +ER$((y+h)) +Otile-$(printf %03d $t).png 2>/dev/null &
  done
  wait
}
panquilt -s -n 5:3:997:631 tile-*.png -o whole.png 2>/dev/null
pngtopam whole.png | cmp -s - farm8.pnm || fail "farm render loop of PNG renders, joined strictly into a PNG"

# Regions grown by a margin, rendered by POV-Ray and cut with pamcut, joined
# with -m (README, manual).
rm -f tile-*
panquilt -q -n 3:2:640:480 -m 16 -p | while read -r t c r x y w h; do
  povray scene.pov +W640 +H480 -A -D +FP +SC$((x+1)) +EC$((x+w)) \
    +SR$((y+1)) +ER$((y+h)) +Oregion.ppm >/dev/null 2>&1
  pamcut -left $x -top $y -width $w -height $h region.ppm >tile-$t.ppm
done
panquilt -s -n 3:2:640:480 -m 16 tile-?.ppm -o whole.ppm 2>/dev/null
cmp -s whole.ppm render.pnm || fail "POV-Ray regions with a margin, cut with pamcut"

# Tiles that overlap, cut by pamdice, joined with -m (README, manual).
rm -f tile_*
ppmpat -g2 -color=rgb:ff/40/00,rgb:00/80/ff 250 150 >whole.ppm
pamdice -outstem=tile -width=116 -height=116 -hoverlap=16 -voverlap=16 whole.ppm
panquilt -s -g 100:100:250:150 -m 16 \
    -i tile_0_0.ppm -i tile_0_1.ppm -i tile_0_2.ppm \
    -i tile_1_0.ppm -i tile_1_1.ppm -i tile_1_2.ppm -o joined.ppm 2>/dev/null
cmp -s joined.ppm whole.ppm || fail "pamdice tiles that overlap"

# Blender's region renders with a margin from the plan (README), on the
# test scene.
if missing blender; then
    skip "the Blender loop" "$absent not installed (Debian: blender)"
else
    blender -b --factory-startup --python-exit-code 1 -P "$SOURCE/tests/blender_scene.py" -- "$PWD/scene.blend" >/dev/null 2>&1
    blender -b scene.blend --python-exit-code 1 -P "$SOURCE/examples/blender/render_region.py" -- \
        --output //blender-whole.png 0 0 0 320 200 >/dev/null 2>&1
    mkdir -p examples/blender && cp "$SOURCE/examples/blender/render_region.py" examples/blender/
    rm -f tile-*
    panquilt -q -n 2:2:320:200 -m 16 -p >plan.txt
    while read -r line; do
      blender -b scene.blend --python-exit-code 1 -P examples/blender/render_region.py \
          -- --crop <<<"$line" >/dev/null
    done <plan.txt
    panquilt -s -n 2:2:320:200 -m 16 tile-*.png -o whole.png 2>/dev/null
    cmp -s <(pngtopam -alpha whole.png; pngtopam whole.png) <(pngtopam -alpha blender-whole.png; pngtopam blender-whole.png) ||
        fail "the Blender loop with a margin"
fi

# The sample tiles through a glob into a PNG (README).
mkdir -p examples && cp -r "$SOURCE/examples/tiles" examples/
panquilt -g 80:60 examples/tiles/tile-*.ppm -o whole.png 2>/dev/null
[ "$(pngtopam whole.png | sha256sum | cut -d' ' -f1)" = "$(cat examples/tiles/whole.sha256)" ] ||
    fail "sample tiles into a PNG"

finish "all documented examples give the right image"
