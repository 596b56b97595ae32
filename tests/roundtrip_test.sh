#!/bin/bash
# Round trips through real image tools: split with Netpbm, join with
# panquilt, compare with the original byte for byte; read panquilt's output
# with ImageMagick and libvips; join a renderer's own partial renders.
# Each part is skipped, with its reason, when its tool is absent.
# Usage: roundtrip_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
have() { command -v "$1" >/dev/null; }
skip() { echo "SKIP: $1 (not installed)"; }

# dice_and_join NAME IMAGE TILE_W TILE_H: splits IMAGE with pamdice, pads the
# edge tiles to full size with pamcut -pad, joins them and compares.
dice_and_join() {
    local name=$1 image=$2 tw=$3 th=$4
    local width height across down args=()
    read -r width height < <(pamfile -size "$image")
    across=$(((width + tw - 1) / tw))
    down=$(((height + th - 1) / th))
    rm -rf dice && mkdir dice
    pamdice -outstem=dice/t -width="$tw" -height="$th" "$image" || { fail "$name: pamdice"; return; }
    for ((r = 0; r < down; r++)); do
        for ((c = 0; c < across; c++)); do
            local piece
            piece=$(ls dice/t_"$r"_"$c".*)
            pamcut -pad -left 0 -top 0 -width "$tw" -height "$th" "$piece" >"dice/pad_${r}_$c.pnm"
            args+=(-i "dice/pad_${r}_$c.pnm")
        done
    done
    "$PANQUILT" -g "$tw:$th:$width:$height" "${args[@]}" -o joined.pnm 2>err.txt ||
        { fail "$name: panquilt: $(tail -1 err.txt)"; return; }
    cmp -s joined.pnm "$image" || fail "$name: joined image differs from the original"
}

if have pamdice && have pamcut && have pgmramp && have ppmpat && have pamdepth; then
    pgmramp -diagonal 203 157 >grey8.pgm
    ppmpat -g2 -color=rgb:ff/40/00,rgb:00/80/ff 230 170 >colour8.ppm
    pamdepth 65535 colour8.ppm >colour16.ppm
    pamdepth 65535 grey8.pgm >grey16.pgm
    dice_and_join grey8-even grey8.pgm 29 157
    dice_and_join grey8-uneven grey8.pgm 64 50
    dice_and_join colour8-even colour8.ppm 46 34
    dice_and_join colour8-uneven colour8.ppm 100 64
    dice_and_join colour16-uneven colour16.ppm 64 48
    dice_and_join grey16-uneven grey16.pgm 33 70
else
    skip "Netpbm round trips: pamdice, pamcut, pgmramp, ppmpat or pamdepth"
fi

# ImageMagick and libvips read the output, from a file and from stdout.
make_tile() { # FILE MAGIC MAXVAL BYTES-PER-PIXEL VALUE-BYTES
    printf '%s\n2 2\n%s\n' "$2" "$3" >"$1"
    for _ in 1 2 3 4; do printf "$5" >>"$1"; done
}
make_tile g8.pgm P5 255 1 '\x40'
make_tile c8.ppm P6 255 3 '\x10\x20\x30'
make_tile g16.pgm P5 65535 2 '\x12\x34'
make_tile c16.ppm P6 65535 6 '\x01\x00\x02\x00\x03\x00'
check_reader() { # NAME EXPECTED-IDENTIFY EXPECTED-VIPS TILES...
    local name=$1 want_im=$2 want_vips=$3
    shift 3
    local args=()
    for t in "$@"; do args+=(-i "$t"); done
    "$PANQUILT" -g 2:2:$((2 * $#)):2 "${args[@]}" -o out.pnm 2>/dev/null || { fail "$name: panquilt"; return; }
    "$PANQUILT" -g 2:2:$((2 * $#)):2 "${args[@]}" 2>/dev/null >stdout.pnm
    cmp -s out.pnm stdout.pnm || fail "$name: stdout and file differ"
    if [ -x /usr/bin/identify ]; then
        got=$(/usr/bin/identify -format '%w %h %z %[fx:int(65535*p{0,0}.r)] %[fx:int(65535*p{3,1}.b)]' stdout.pnm 2>&1)
        [ "$got" = "$want_im" ] || fail "$name: ImageMagick read '$got', expected '$want_im'"
    fi
    if have vips; then
        got="$(vipsheader -f width out.pnm) $(vipsheader -f bands out.pnm) $(vipsheader -f format out.pnm | sed 's/.*VIPS_FORMAT_\([A-Z]*\).*/\1/') $(vips getpoint out.pnm 0 0 | sed 's/ *$//')"
        [ "$got" = "$want_vips" ] || fail "$name: libvips read '$got', expected '$want_vips'"
    fi
}
[ -x /usr/bin/identify ] || skip "ImageMagick identify"
have vips || skip "libvips"
# The 16-bit values below are the file's bytes read big-endian, as Netpbm defines them.
check_reader grey8 "2 2 8 16448 16448" "2 1 UCHAR 64" g8.pgm
check_reader colour8 "4 2 8 4112 12336" "4 3 UCHAR 16 32 48" c8.ppm c8.ppm
check_reader grey16 "2 2 16 4660 4660" "2 1 USHORT 4660" g16.pgm
# An 8-bit sample keeps its value in a 16-bit output: 0x40 stays 64.
check_reader grey8-and-colour16 "4 2 16 64 768" "4 3 USHORT 64 64 64" g8.pgm c16.ppm

# A renderer's own partial renders: full-size files with comment lines in
# their headers, each with one column strip rendered, joined and compared
# with a render of the whole picture. (A partial render gives the rows of a
# tile from its own top rows, so strips across the picture are cut to tiles
# with pamcut instead, as examples/render_tiles.sh does.)
if have povray; then
    scene=$(dirname "$PANQUILT")/../examples/scene.pov
    [ -f "$scene" ] || scene=$(realpath "$(dirname "$0")/../examples/scene.pov")
    render() { povray +I"$scene" +O"$1" +FP +W96 +H64 -A -D -V "${@:2}" 2>/dev/null; }
    render whole.ppm
    render strip0.ppm +SC1 +EC48
    render strip1.ppm +SC49 +EC96
    grep -q '^# ' <(head -c 200 strip0.ppm) || echo "note: this povray writes no header comments"
    "$PANQUILT" -g 48:64 -i strip0.ppm -i strip1.ppm -o strips.ppm 2>/dev/null || fail "povray strips: panquilt"
    cmp -s <(tail -c $((96 * 64 * 3)) strips.ppm) <(tail -c $((96 * 64 * 3)) whole.ppm) ||
        fail "povray strips: joined raster differs from the whole render"
else
    skip "povray"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all round trips passed"
