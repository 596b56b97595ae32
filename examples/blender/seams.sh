#!/bin/bash
# SPDX-License-Identifier: MIT
# Measures the seams that a compositor's glare leaves where a picture is
# rendered in regions: the test scene (tests/blender_scene.py) with a glare
# node, split 2 x 2, each region rendered cropped with a margin of 0, 16, 32
# and 64 pixels and joined by panquilt with -m, against the whole render.
# Prints, for each glare and margin, the pixels that differ and the largest
# difference of a sample (of 255); first, two whole renders against each
# other.
#   examples/blender/seams.sh path/to/panquilt [GLARE_TYPE:SIZE ...]
set -eu
panquilt=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
differ() {
    python3 - "$1" "$2" <<'PY'
import subprocess, sys
def samples(name):
    data = subprocess.run(["pngtopnm", name], check=True, capture_output=True).stdout
    return data.split(b"\n", 3)[3]
a, b = samples(sys.argv[1]), samples(sys.argv[2])
pixels = sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
print(pixels, max((abs(x - y) for x, y in zip(a, b)), default=0))
PY
}
for glare in "${@:-FOG_GLOW:7 STREAKS:8}"; do
    for g in $glare; do
        blender -b --factory-startup --python-exit-code 1 -P "$here/../../tests/blender_scene.py" -- \
            "$work/scene.blend" "${g%:*}" "${g#*:}" >/dev/null
        for n in 1 2; do
            blender -b scene.blend --python-exit-code 1 -P "$here/render_region.py" -- --output //whole-$n.png \
                0 0 0 320 200 >/dev/null
        done
        echo "$g: two whole renders: $(differ whole-1.png whole-2.png)"
        for margin in 0 16 32 64; do
            rm -f tile-*.png
            "$panquilt" -q -n 2:2:320:200 -m $margin -p | while read -r line; do
                blender -b scene.blend --python-exit-code 1 -P "$here/render_region.py" -- --crop \
                    --output //tile-#.png <<<"$line" >/dev/null
            done
            "$panquilt" -q -s -n 2:2:320:200 -m $margin tile-*.png -o joined.png
            echo "$g: margin $margin: $(differ joined.png whole-1.png)"
        done
    done
done
