#!/bin/bash
# SPDX-License-Identifier: MIT
# Round trips through real image tools: split with Netpbm, join with
# panquilt, compare with the original byte for byte; read panquilt's output
# with Netpbm, ImageMagick and libvips; join a renderer's own partial renders.
# Each part is skipped, with its reason, when its tool is absent; when none
# of the tools is there, the whole test is (status 77).
# Usage: roundtrip_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/report.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
have() { command -v "$1" >/dev/null; }
ran=0  # the parts that ran with their tool

# dice_and_join NAME IMAGE TILE_W TILE_H [pad]: splits IMAGE with pamdice,
# which makes the right and bottom tiles only as large as what is left, joins
# the tiles as they are (or padded to full size with pamcut -pad) and compares.
dice_and_join() {
    local name=$1 image=$2 tw=$3 th=$4 pad=${5:-}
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
            if [ -n "$pad" ]; then
                pamcut -pad -left 0 -top 0 -width "$tw" -height "$th" "$piece" >"dice/pad_${r}_$c.pnm"
                piece=dice/pad_${r}_$c.pnm
            fi
            args+=(-i "$piece")
        done
    done
    "$PANQUILT" -g "$tw:$th:$width:$height" "${args[@]}" -o joined.pnm 2>err.txt ||
        { fail "$name: panquilt: $(tail -1 err.txt)"; return; }
    cmp -s joined.pnm "$image" || fail "$name: joined image differs from the original"
    grep -q Warning err.txt && fail "$name: $(grep Warning err.txt)"
}

if ! missing pamdice pamcut pamfile pgmramp ppmpat pamdepth; then
    ran=$((ran + 1))
    pgmramp -diagonal 203 157 >grey8.pgm
    ppmpat -g2 -color=rgb:ff/40/00,rgb:00/80/ff 230 170 >colour8.ppm
    pamdepth 65535 colour8.ppm >colour16.ppm
    pamdepth 65535 grey8.pgm >grey16.pgm
    dice_and_join grey8-even grey8.pgm 29 157
    dice_and_join grey8-uneven grey8.pgm 64 50
    dice_and_join colour8-even colour8.ppm 46 34
    dice_and_join colour8-uneven colour8.ppm 100 64
    dice_and_join colour8-uneven-padded colour8.ppm 100 64 pad
    dice_and_join colour16-uneven colour16.ppm 64 48
    dice_and_join grey16-uneven grey16.pgm 33 70
    dice_and_join grey16-strips grey16.pgm 203 40
else
    skip "Netpbm round trips" "$absent not installed (Debian: netpbm)"
fi

# Mixed maximum values keep every sample's value: Netpbm reads the result,
# and shows the values that went in.
if ! missing pamtopnm pnmtoplainpnm; then
    ran=$((ran + 1))
    printf 'P5\n2 1\n255\n\xc8\x07' >mixed8.pgm
    printf 'P5\n2 1\n1000\n\x03\xe8\x01\x2c' >mixed1000.pgm
    printf 'P5\n2 1\n65535\n\xff\xff\x12\x34' >mixed65535.pgm
    printf 'P6\n2 1\n15\n\x0f\x00\x07\x01\x02\x03' >mixed15.ppm
    printf 'P6\n2 1\n255\n\xff\x80\x00\x10\x20\x30' >mixed255.ppm
    mixed() { # NAME EXPECTED-PLAIN-RASTER TILES...
        local name=$1 want=$2 args=()
        shift 2
        for t in "$@"; do args+=(-i "$t"); done
        "$PANQUILT" -g 2:1:$((2 * $#)):1 "${args[@]}" -o mixed.pnm 2>/dev/null || { fail "$name: panquilt"; return; }
        pamtopnm mixed.pnm >/dev/null 2>err.txt || fail "$name: Netpbm refuses the output: $(cat err.txt)"
        got=$(pnmtoplainpnm mixed.pnm 2>/dev/null | tail -n +2 | tr -s ' \n' ' ' | sed 's/ $//')
        [ "$got" = "$want" ] || fail "$name: Netpbm reads '$got', expected '$want'"
    }
    mixed 8-into-16 "4 1 1000 200 7 1000 300" mixed8.pgm mixed1000.pgm
    mixed 16-into-16-of-another-maxval "4 1 65535 65535 4660 1000 300" mixed65535.pgm mixed1000.pgm
    mixed 4-into-8 "4 1 255 15 0 7 1 2 3 255 128 0 16 32 48" mixed15.ppm mixed255.ppm
else
    skip "Netpbm value checks" "$absent not installed (Debian: netpbm)"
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
# Without either, only standard output and the file are compared.
if [ -x /usr/bin/identify ]; then
    ran=$((ran + 1))
else
    skip "ImageMagick reads of the output" "/usr/bin/identify not installed (Debian: imagemagick)"
fi
if ! missing vips vipsheader; then
    ran=$((ran + 1))
else
    skip "libvips reads of the output" "$absent not installed (Debian: libvips-tools)"
fi
# The 16-bit values below are the file's bytes read big-endian, as Netpbm defines them.
check_reader grey8 "2 2 8 16448 16448" "2 1 UCHAR 64" g8.pgm
check_reader colour8 "4 2 8 4112 12336" "4 3 UCHAR 16 32 48" c8.ppm c8.ppm
check_reader grey16 "2 2 16 4660 4660" "2 1 USHORT 4660" g16.pgm
# An 8-bit sample keeps its value in a 16-bit output: 0x40 stays 64.
check_reader grey8-and-colour16 "4 2 16 64 768" "4 3 USHORT 64 64 64" g8.pgm c16.ppm

# A renderer's own partial renders, as POV-Ray 3.7 writes them: each file the
# whole picture, with the region's pixels in place and the rest black.
# Joined, they must equal the render of the whole picture (its header
# rewritten without POV-Ray's comments by pamtopnm). The older kind of partial
# render, which holds only the strip's own rows under a full-size header, is
# made from them and must join alike.
if ! missing povray pamtopnm pamcut; then
    ran=$((ran + 1))
    scene=$(dirname "$PANQUILT")/../examples/scene.pov
    [ -f "$scene" ] || scene=$(realpath "$(dirname "$0")/../examples/scene.pov")
    render() { povray +I"$scene" +O"$1" +W96 +H64 -A -D -V "${@:2}" 2>/dev/null; }
    joins_to() { # NAME WHOLE GEOMETRY FILES...
        local name=$1 whole=$2 geometry=$3 args=()
        shift 3
        for f in "$@"; do args+=(-i "$f"); done
        "$PANQUILT" -g "$geometry" "${args[@]}" -o joined.ppm 2>err.txt || { fail "$name: $(tail -1 err.txt)"; return; }
        pamtopnm "$whole" | cmp -s - joined.ppm || fail "$name: joined image differs from the whole render"
        grep -q Warning err.txt && fail "$name: $(grep Warning err.txt)"
    }
    for depth in 8 16; do
        format=+FP
        [ $depth = 16 ] && format=+FP16
        # Each render spends most of its time waiting, so they run together.
        render whole$depth.ppm $format &
        regions=() rows=() columns=() old_rows=()
        for row in 0 1 2 3; do
            for col in 0 1 2 3; do
                render region$depth-$row$col.ppm $format +SC$((col * 24 + 1)) +EC$((col * 24 + 24)) \
                    +SR$((row * 16 + 1)) +ER$((row * 16 + 16)) &
                regions+=(region$depth-$row$col.ppm)
            done
            render rows$depth-$row.ppm $format +SR$((row * 16 + 1)) +ER$((row * 16 + 16)) &
            rows+=(rows$depth-$row.ppm)
        done
        for col in 0 1; do
            render columns$depth-$col.ppm $format +SC$((col * 48 + 1)) +EC$((col * 48 + 48)) &
            columns+=(columns$depth-$col.ppm)
        done
        # One row of four column regions (-n 4:1): each file holds just its
        # tile row's rows, so it is read as an older strip.
        quarters=()
        for col in 0 1 2 3; do
            render quarter$depth-$col.ppm $format +SC$((col * 24 + 1)) +EC$((col * 24 + 24)) &
            quarters+=(quarter$depth-$col.ppm)
        done
        wait
        grep -q '^# ' <(head -c 200 whole$depth.ppm) || echo "note: this povray writes no header comments"
        for row in 0 1 2 3; do
            # The strip's rows alone, under the full-size header.
            { head -n 3 <(pamtopnm rows$depth-$row.ppm); pamcut -top $((row * 16)) -height 16 rows$depth-$row.ppm | tail -c $((96 * 16 * 3 * depth / 8)); } >old$depth-$row.ppm
            old_rows+=(old$depth-$row.ppm)
        done
        joins_to "povray $depth-bit 4x4 regions" whole$depth.ppm 24:16 "${regions[@]}"
        joins_to "povray $depth-bit 4x4 regions, totals given" whole$depth.ppm 24:16:96:64 "${regions[@]}"
        joins_to "povray $depth-bit row strips" whole$depth.ppm 96:16 "${rows[@]}"
        joins_to "povray $depth-bit row strips, totals given" whole$depth.ppm 96:16:96:64 "${rows[@]}"
        joins_to "povray $depth-bit column strips" whole$depth.ppm 48:64 "${columns[@]}"
        joins_to "strip-only renders, $depth-bit" whole$depth.ppm 96:16 "${old_rows[@]}"
        # Anti-aliased with every pixel supersampled (+A0.0), regions join
        # to the whole render exactly.
        render aa$depth.ppm $format +A0.0 &
        aa=()
        for quarter in 0 1 2 3; do
            render aa$depth-$quarter.ppm $format +A0.0 +SC$((quarter % 2 * 48 + 1)) +EC$((quarter % 2 * 48 + 48)) \
                +SR$((quarter / 2 * 32 + 1)) +ER$((quarter / 2 * 32 + 32)) &
            aa+=(aa$depth-$quarter.ppm)
        done
        wait
        joins_to "povray $depth-bit 2x2 regions, +A0.0" aa$depth.ppm 48:32 "${aa[@]}"
        # In order: exact under -s. Two swapped: each named where its render
        # lies, and refused under -s with the old output kept.
        "$PANQUILT" -q -s -n 4:1:96:64 "${quarters[@]}" -o joined.ppm 2>err.txt && pamtopnm whole$depth.ppm | cmp -s - joined.ppm ||
            fail "povray $depth-bit -n 4:1 column regions, strict: $(cat err.txt)"
        swapped=("${quarters[0]}" "${quarters[2]}" "${quarters[1]}" "${quarters[3]}")
        lies() { echo "file quarter$depth-$1.ppm holds nothing in its cell: its render lies in the cell at column $(($1 + 1)), row 1"; }
        "$PANQUILT" -q -n 4:1:96:64 "${swapped[@]}" -o joined.ppm 2>err.txt
        status=$?
        [ "$status" = 0 ] && [ "$(cat err.txt)" = "$(printf 'Warning: %s\nWarning: %s' "$(lies 2)" "$(lies 1)")" ] ||
            fail "povray $depth-bit -n 4:1 column regions swapped: status $status, $(cat err.txt)"
        printf 'old image\n' >kept.ppm
        "$PANQUILT" -q -s -n 4:1:96:64 "${swapped[@]}" -o kept.ppm 2>err.txt
        status=$?
        [ "$status" = 1 ] && [ "$(cat err.txt)" = "Error:   $(lies 2)" ] && [ "$(cat kept.ppm)" = "old image" ] ||
            fail "povray $depth-bit -n 4:1 column regions swapped, strict: status $status, $(cat err.txt)"
    done
else
    skip "POV-Ray round trips" "$absent not installed (Debian: povray, netpbm)"
fi

# Uneven regions, as a render farm splits a 701 x 467 picture 3 x 3 at
# i * 701 / 3 and i * 467 / 3: POV-Ray 3.7 region renders at columns 1-233,
# 234-467, 468-701 and rows 1-155, 156-311, 312-467, joined with lists of the
# column widths and row heights, must equal the whole render; so must the
# same regions cut to size by pamcut, and the tiles pamdice cuts at 234 x 156.
# The scene and joins_to are those of the round trips above.
if ! missing povray pamtopnm pamcut pamdice; then
    ran=$((ran + 1))
    first=(1 234 468) last=(233 467 701) top=(1 156 312) bottom=(155 311 467)
    for depth in 8 16; do
        format=+FP
        [ $depth = 16 ] && format=+FP16
        farm() { povray +I"$scene" +O"$1" +W701 +H467 -A -D -V $format "${@:2}" 2>/dev/null; }
        farm farm$depth.ppm &
        regions=()
        for row in 0 1 2; do
            for col in 0 1 2; do
                farm farm$depth-$row$col.ppm +SC${first[col]} +EC${last[col]} +SR${top[row]} +ER${bottom[row]} &
                regions+=(farm$depth-$row$col.ppm)
            done
        done
        wait
        cuts=()
        for row in 0 1 2; do
            for col in 0 1 2; do
                pamcut -left $((first[col] - 1)) -top $((top[row] - 1)) -width $((last[col] - first[col] + 1)) \
                    -height $((bottom[row] - top[row] + 1)) farm$depth.ppm >cut$depth-$row$col.ppm
                cuts+=(cut$depth-$row$col.ppm)
            done
        done
        rm -rf dice && mkdir dice
        pamdice -outstem=dice/t -width=234 -height=156 farm$depth.ppm
        diced=(dice/t_0_0.* dice/t_0_1.* dice/t_0_2.* dice/t_1_0.* dice/t_1_1.* dice/t_1_2.* dice/t_2_0.* dice/t_2_1.* dice/t_2_2.*)
        joins_to "povray $depth-bit uneven 3x3 regions, lists" farm$depth.ppm 233,234,234:155,156,156 "${regions[@]}"
        joins_to "povray $depth-bit uneven 3x3 regions, lists and totals" farm$depth.ppm 233,234,234:155,156,156:701:467 \
            "${regions[@]}"
        joins_to "uneven 3x3 regions cut by pamcut, $depth-bit, lists" farm$depth.ppm 233,234,234:155,156,156 "${cuts[@]}"
        joins_to "uneven 3x3 regions cut by pamcut, $depth-bit, lists and totals" farm$depth.ppm \
            233,234,234:155,156,156:701:467 "${cuts[@]}"
        joins_to "pamdice tiles of 234 x 156, $depth-bit, lists" farm$depth.ppm 234,234,233:156,156,155 "${diced[@]}"
    done
else
    skip "POV-Ray uneven round trips" "$absent not installed (Debian: povray, netpbm)"
fi

# A render farm's run: a 16-bit 997 x 631 picture split 5 x 3 by -n, each
# region rendered by POV-Ray 3.7 where the plan of -p puts it, and the same
# regions cut from the whole render by pamcut; joined under -s, both must
# be the whole render byte for byte. Then each mistake a farm makes fails a
# strict run and leaves the old output as it was.
if ! missing povray pamtopnm pamcut pamdepth; then
    ran=$((ran + 1))
    scene=$(dirname "$PANQUILT")/../examples/scene.pov
    [ -f "$scene" ] || scene=$(realpath "$(dirname "$0")/../examples/scene.pov")
    farm16() { povray +I"$scene" +O"$1" +W997 +H631 -A -D -V +FP16 "${@:2}" 2>/dev/null; }
    farm16 whole997.ppm &
    "$PANQUILT" -q -n 5:3:997:631 -p >plan997.txt || fail "the plan of -n 5:3:997:631"
    while read -r t c r x y w h; do
        farm16 "render-$(printf %03d "$t").ppm" +SC$((x + 1)) +EC$((x + w)) +SR$((y + 1)) +ER$((y + h)) &
    done <plan997.txt
    wait
    pamtopnm whole997.ppm >whole997.pnm
    renders=() pieces=()
    while read -r t c r x y w h; do
        pamcut -left "$x" -top "$y" -width "$w" -height "$h" whole997.pnm >"piece-$(printf %03d "$t").ppm"
        renders+=("render-$(printf %03d "$t").ppm") pieces+=("piece-$(printf %03d "$t").ppm")
    done <plan997.txt
    [ ${#renders[@]} = 15 ] || fail "the plan of 5 x 3 has ${#renders[@]} cells"
    for kind in renders pieces; do
        declare -n files=$kind
        "$PANQUILT" -q -s -n 5:3:997:631 "${files[@]}" -o joined997.ppm 2>err.txt || fail "farm $kind: $(cat err.txt)"
        cmp -s joined997.ppm whole997.pnm || fail "farm $kind: the join differs from the whole render"
        [ -s err.txt ] && fail "farm $kind: $(cat err.txt)"
        unset -n files
    done
    # strict_fails NAME ERROR FILES...: the strict join of FILES fails with
    # ERROR and leaves the old output as it was.
    strict_fails() {
        local name=$1 want=$2
        shift 2
        printf 'old image\n' >kept.ppm
        "$PANQUILT" -q -s -n 5:3:997:631 "$@" -o kept.ppm 2>err.txt
        local status=$?
        [ "$status" = 1 ] && [ "$(cat err.txt)" = "Error:   $want" ] || fail "farm, $name: status $status, $(cat err.txt)"
        cmp -s kept.ppm <(printf 'old image\n') || fail "farm, $name: the old output was changed"
        "$PANQUILT" -q -n 5:3:997:631 "$@" -o kept.ppm 2>err.txt || fail "farm, $name, not strict: $(cat err.txt)"
    }
    pamcut -left 199 -top 0 -width 200 -height 210 whole997.pnm >wide.ppm
    strict_fails "a piece one column too wide" "file wide.ppm is 200x210: tile 2 is 199x210 and the image 997x631" \
        piece-001.ppm wide.ppm "${pieces[@]:2}"
    [ "$(cat err.txt)" = "Warning: file wide.ppm is 200x210: tile 2 is 199x210 and the image 997x631" ] ||
        fail "farm, a piece too wide, not strict: $(cat err.txt)"
    pamdepth 255 piece-007.ppm >piece8.ppm
    strict_fails "an 8-bit piece among 16-bit ones" \
        "file piece8.ppm is PPM with maxval 255, but file piece-001.ppm is PPM with maxval 65535" \
        "${pieces[@]:0:6}" piece8.ppm "${pieces[@]:7}"
    strict_fails "an unused input" "1 of the input files are not used (the image needs 15)" "${renders[@]}" render-001.ppm
    [ "$(cat err.txt)" = "Warning: 1 of the input files are not used (the image needs 15)" ] ||
        fail "farm, an unused input, not strict: $(cat err.txt)"
    # Renders named without padding, in plain ls order (1, 10, 11, ..., 2),
    # and a render of the second row copied only up to its row's height.
    for t in $(seq 15); do ln -s "render-$(printf %03d "$t").ppm" "tile-$t.ppm"; done
    mapfile -t ls_order < <(LC_ALL=C ls tile-*.ppm)
    offset=$(($(stat -c %s render-007.ppm) - 997 * 631 * 6))  # behind POV-Ray's header and its comments
    head -c $((offset + 210 * 997 * 6)) render-007.ppm >cut-at-row.ppm
    cut_at_row=("${renders[@]}") && cut_at_row[6]=cut-at-row.ppm
    strict_fails "renders in ls order" \
        "file tile-10.ppm holds nothing in its cell: its render lies in the cell at column 5, row 2" "${ls_order[@]}"
    [ "$(head -n 1 err.txt)" = "Warning: file tile-10.ppm holds nothing in its cell: its render lies in the cell at column 5, row 2" ] ||
        fail "farm, renders in ls order, not strict: $(head -n 1 err.txt)"
    strict_fails "a render cut at its row's height" "file cut-at-row.ppm is cut short: 41790 pixels are missing" \
        "${cut_at_row[@]}"
    [ "$(cat err.txt)" = "Warning: file cut-at-row.ppm is cut short: 41790 missing pixels were written black" ] ||
        fail "farm, a render cut at its row's height, not strict: $(cat err.txt)"
else
    skip "POV-Ray farm round trips" "$absent not installed (Debian: povray, netpbm)"
fi

[ "$ran" -gt 0 ] || why="no round trip could run: Netpbm, ImageMagick, libvips and POV-Ray are not installed"
finish "all round trips passed" "${why:-}"
