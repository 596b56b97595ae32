#!/bin/bash
# SPDX-License-Identifier: MIT
# Writes the seed corpus of exr_fuzz (fuzz/corpus/exr_fuzz) with oiiotool:
# small pictures cut into pieces of each kind (positioned crops, crops
# without position, whole-size renders, row strips that line up with the
# line blocks, overscan), in scanline zip, piz, tiled, float, uncompressed
# and rle, and a piece cut short. Each seed is an option line and the
# pieces, separated by "|||" (fuzz/exr_fuzz.cpp).
set -euo pipefail
out=$(realpath "$(dirname "$0")")/corpus/exr_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
strip=(--nosoftwareattrib --eraseattrib "Exif:ImageHistory|capDate|DateTime|Software")
# make NAME OIIOTOOL-ARGS...: an image from a pattern of 8 x 4 pixels.
pattern() { oiiotool --pattern checker:width=2:height=2:color1=0.25,0.5,1 "$1" "$2" "${@:3}"; }
seed() {
    local name=$1 options=$2
    shift 2
    {
        printf '%s' "$options"
        for piece in "$@"; do printf '|||'; cat "$piece"; done
    } >"$out/$name"
}
mkdir -p "$out"
pattern 8x4 3 -d half --compression zip "${strip[@]}" -o whole.exr
oiiotool whole.exr --crop 4x4+0+0 "${strip[@]}" -o left.exr
oiiotool whole.exr --crop 4x4+4+0 "${strip[@]}" -o right.exr
oiiotool whole.exr --cut 4x4+4+0 "${strip[@]}" -o right_cut.exr
oiiotool whole.exr --cut 4x4+0+0 "${strip[@]}" -o left_cut.exr
oiiotool whole.exr --crop 6x6-1-1 "${strip[@]}" -o overscan.exr
pattern 8x4 4 -d half --compression piz "${strip[@]}" -o whole_piz.exr
oiiotool whole_piz.exr --crop 4x4+0+0 "${strip[@]}" -o left_piz.exr
oiiotool whole_piz.exr --crop 4x4+4+0 "${strip[@]}" -o right_piz.exr
pattern 8x4 3 -d float --compression none "${strip[@]}" -o whole_float.exr
oiiotool whole_float.exr --crop 4x4+0+0 "${strip[@]}" -o left_float.exr
oiiotool whole_float.exr --crop 4x4+4+0 --compression rle "${strip[@]}" -o right_rle.exr
oiiotool whole.exr --crop 4x4+0+0 --tile 2 2 "${strip[@]}" -o left_tiled.exr
pattern 4x40 3 -d half --compression zip "${strip[@]}" -o tall.exr
oiiotool tall.exr --crop 4x16+0+0 "${strip[@]}" -o top.exr
oiiotool tall.exr --crop 4x24+0+16 "${strip[@]}" -o bottom.exr
# A whole-size render of the left half: the right half black.
oiiotool whole.exr --crop 4x4+0+0 --fullpixels --fullsize 8x4+0+0 --croptofull "${strip[@]}" -o left_region.exr
oiiotool whole.exr --crop 4x4+4+0 --fullpixels --fullsize 8x4+0+0 --croptofull "${strip[@]}" -o right_region.exr
head -c -20 right.exr >right_short.exr

seed whole q whole.exr
seed positioned q left.exr right.exr
seed positioned-strict-debug sd right.exr left.exr
seed cut-with-counts "qn 2:1:8:4" left_cut.exr right_cut.exr
seed cut-with-list "q 4,4:4" left_cut.exr right_cut.exr
seed overscan q overscan.exr right.exr
seed piz qs left_piz.exr right_piz.exr
seed float-rle q left_float.exr right_rle.exr
seed tiled q left_tiled.exr right.exr
seed row-strips q top.exr bottom.exr
seed region-renders "qsn 2:1:8:4" left_region.exr right_region.exr
seed region-renders-with-margins "qm1n 2:1:8:4" left_region.exr right_region.exr
seed cut-short q left.exr right_short.exr
