#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the OpenEXR examples of README.md and man/panquilt.1, each as it is
# written there, on POV-Ray +FE renders, oiiotool's crops and (where Blender
# is installed) Blender's border renders, and checks every join against the
# whole render with oiiotool --diff and its windows with exrheader. Keep the
# commands here the same as in the documents.
# Usage: exr_docs_test.sh path/to/panquilt
set -u
BIN_DIR=$(dirname "$(realpath "$1")")
SOURCE=$(realpath "$(dirname "$0")/..")
source "$SOURCE/tests/report.sh"
if missing povray oiiotool exrheader; then
    finish "" "the EXR examples need POV-Ray, oiiotool and exrheader: $absent not installed (Debian: povray, openimageio-tools, openexr)"
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
PATH=$BIN_DIR:$PATH
cp "$SOURCE/examples/scene.pov" .

# same NAME JOINED WHOLE: the same pixels, and the picture's windows.
same() {
    oiiotool --diff --fail 0 "$2" "$3" >diff.txt 2>&1 || { fail "$1: pixels differ"; tail -3 diff.txt; }
    exrheader "$2" | grep -q '^dataWindow (type box2i): (0 0) - (639 479)$' &&
        exrheader "$2" | grep -q '^displayWindow (type box2i): (0 0) - (639 479)$' || fail "$1: windows"
}

povray scene.pov +W640 +H480 -A -D +FE +UA +Orender.exr 2>/dev/null

# Whole-size region renders from POV-Ray.
n=0; for row in 0 1; do for col in 0 1; do
  povray scene.pov +W640 +H480 -A -D +FE +UA \
      +SC$((col*320+1)) +EC$((col*320+320)) \
      +SR$((row*240+1)) +ER$((row*240+240)) +Oregion-$n.exr 2>/dev/null
  n=$((n+1))
done; done
panquilt -q -s -n 2:2:640:480 region-*.exr -o whole.exr
same "POV-Ray region renders" whole.exr render.exr
oiiotool --diff --fail 0 whole.exr render.exr >/dev/null || fail "POV-Ray region renders: the documented check"

# Positioned crops, named in any order; crops without position.
oiiotool render.exr --crop 320x240+0+0 -o p-0.exr
oiiotool render.exr --crop 320x240+320+0 -o p-1.exr
oiiotool render.exr --crop 320x240+0+240 -o p-2.exr
oiiotool render.exr --crop 320x240+320+240 -o p-3.exr
rm -f whole.exr
panquilt -q p-3.exr p-1.exr p-0.exr p-2.exr -o whole.exr
same "positioned crops" whole.exr render.exr
oiiotool render.exr --cut 320x240+0+0 -o c-0.exr
oiiotool render.exr --cut 320x240+320+0 -o c-1.exr
oiiotool render.exr --cut 320x240+0+240 -o c-2.exr
oiiotool render.exr --cut 320x240+320+240 -o c-3.exr
rm -f whole.exr
panquilt -q -n 2:2:640:480 c-*.exr -o whole.exr
same "crops without position" whole.exr render.exr
# Without -n they all lie at 0,0 of a display window of their own.
panquilt -q c-*.exr -o refused.exr 2>refused.txt && fail "crops without position joined without -n"
grep -q '^Error:   files c-0.exr and c-1.exr overlap: give -n or -g to say where each cell is$' refused.txt ||
    fail "crops without position without -n: $(cat refused.txt)"

# Overscan: positioned crops 8 pixels past each edge of their cell.
oiiotool render.exr --crop 336x256-8-8 -o o-0.exr
oiiotool render.exr --crop 336x256+312-8 -o o-1.exr
oiiotool render.exr --crop 336x256-8+232 -o o-2.exr
oiiotool render.exr --crop 336x256+312+232 -o o-3.exr
rm -f whole.exr
panquilt -q -n 2:2:640:480 o-*.exr -o whole.exr
same "overscan crops" whole.exr render.exr
panquilt -q o-*.exr -o refused.exr 2>refused.txt && fail "overscan crops joined without -n"
grep -q '^Error:   files o-0.exr and o-1.exr overlap: give -n or -g to say where each cell is$' refused.txt ||
    fail "overscan without -n: $(cat refused.txt)"

# Blender border renders, whole-size (crop off) and cropped.
if missing blender; then
    skip "Blender border renders" "blender not installed"
else
    blender -b --factory-startup --python-exit-code 1 -P "$SOURCE/tests/blender_scene.py" -- "$WORK/scene.blend" \
        >blender.log 2>&1 || fail "building the Blender scene"
    blender -b scene.blend --python-exit-code 1 -P "$SOURCE/examples/blender/render_region.py" -- \
        --output //blender.exr 0 0 0 320 200 >blender.log 2>&1 || fail "the whole Blender render"
    for crop in "" --crop; do
      rm -f tile-*.exr whole.exr
      panquilt -q -n 2:2:320:200 -p >plan.txt
      while read -r line; do
        blender -b scene.blend --python-exit-code 1 -P "$SOURCE/examples/blender/render_region.py" \
            -- $crop --output //tile-###.exr <<<"$line" >/dev/null
      done <plan.txt
      panquilt -q -s -n 2:2:320:200 tile-*.exr -o whole.exr
      oiiotool --diff --fail 0 whole.exr blender.exr >diff.txt 2>&1 ||
          { fail "Blender border renders ${crop:-whole-size}"; tail -3 diff.txt; }
    done
fi

finish "the EXR examples of the documents"
