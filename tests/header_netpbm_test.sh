#!/bin/bash
# SPDX-License-Identifier: MIT
# Tile headers read as Netpbm reads them: for each header in the tables,
# Netpbm's pamfile must accept it, and the image panquilt makes of the single
# tile must equal what pamtopnm reads from it, byte for byte (same size,
# maximum value and raster). Headers that Netpbm refuses are refused too,
# with their message. Skipped (status 77) when Netpbm is missing.
# Usage: header_netpbm_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/report.sh"
missing pamfile pamtopnm && finish "" "header checks against Netpbm: $absent not installed (Debian: netpbm)"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

# tile FILE HEADER BYTES: the header (a printf format) and a raster of BYTES
# bytes, the first an 'A' (so that it reads as raster, not as the rest of the
# maximum value's line) and the others random.
tile() {
    printf "$2" >"$1"
    { printf A; head -c $(($3 - 1)) /dev/urandom; } >>"$1"
}

# Rows: width height bytes-per-pixel [header bytes that Netpbm reads as
# raster] | header.
accepted=(
    "3 2 3|P6\n3 2\n255\n"
    "3 2 3|P6 3 2 255 "
    "3 2 1|P5 3 2 255\n"
    "3 2 1|P5 3 2 255\t"
    "3 2 6|P6 3 2 65535 "
    "3 2 3|P6\n3\n2\n255\n"
    "3 2 1|P5\n#$(printf '%02000d' 0)\n3 2\n255\n"
    "3 2 1|P5 3 #$(printf '%05000d' 0)\n2\n255\n"
    "3 2 3|P6 #a\n3#b\n#c\n2 # d\n255\n"
    "3 2 3|P6#a\n3\n2\n#b\n255\n"
    "3 2 3|P6\r\n3\r\n2\r\n255\n"
    "3 2 1|P5\r3\r2\r255\r"
    "3 2 1|P5 #x\r3 2 255\n"
    "3 2 1|P5 3 2 255#c\r"
    "3 2 1|P5 3 2 255\v"
    "3 2 1 1|P5 3 2 255\t\n"
    "3 2 1 1|P5 3 2 255\f\n"
    "3 2 1|P5 3\f2 255\f"
    "3 2 1|P5 3x2 255 "
    "3 2 1|P5 3\0002 255\000"
    "3 2 1|P53 2 0255 "
    # The rest of the maximum value's line is white space or a comment, but
    # the raster fits behind the one byte after the maximum value and not
    # behind the line feed: the raster begins with '#', blanks or a line
    # feed (0x23 is the high byte of dark 16-bit samples).
    "4 1 1 2|P5 4 1 255 #\n"
    "4 1 1 3|P5 4 1 255   \n"
    "2 1 2 2|P5 2 1 65535 #\n"
    "3 1 3 3|P6 3 1 255\r#c\n"
    "3 1 1 1|P5 3 1 255#c\r\n"
)
for row in "${accepted[@]}"; do
    read -r width height bpp in_raster <<<"${row%%|*}"
    header=${row#*|}
    name=${header:0:40}
    tile t.pnm "$header" $((width * height * bpp - ${in_raster:-0}))
    if ! pamfile t.pnm >/dev/null 2>err.txt; then
        fail "'$name': Netpbm refuses it ($(cat err.txt)); the table wants headers it accepts"
        continue
    fi
    pamtopnm t.pnm >netpbm.pnm 2>err.txt || { fail "'$name': pamtopnm: $(cat err.txt)"; continue; }
    "$PANQUILT" -g "$width:$height" -i t.pnm -o joined.pnm 2>err.txt || {
        fail "'$name': panquilt: $(tail -1 err.txt)"
        continue
    }
    cmp -s joined.pnm netpbm.pnm || fail "'$name': panquilt reads another image than pamtopnm"
    grep -q Warning err.txt && fail "'$name': $(grep Warning err.txt)"
done

# Where the file's length does not show Netpbm's reading: when the maximum
# value's line goes on with white space or a comment before its line feed
# and the raster fits behind that line feed, it begins there (Netpbm begins
# it behind the byte after the maximum value, and reads it one byte short).
exception=(
    "3 2 1|P5 3 2 255 \n"
    "3 2 1|P5 3 2 255\r\n"
    "3 2 1|P5 3 2 255\t\n"
    "3 2 1|P5 3 2 255 # comment\r\n"
    "3 2 1|P5 3 2 255#comment\n"
    "3 2 1|P5 3 2 255#c\r\n"
)
for row in "${exception[@]}"; do
    read -r width height bpp <<<"${row%%|*}"
    header=${row#*|}
    name=${header:0:40}
    tile t.pnm "$header" $((width * height * bpp))
    pamfile t.pnm >/dev/null 2>&1 || fail "'$name': Netpbm refuses it"
    { printf 'P5\n%s %s\n255\n' "$width" "$height"; tail -c $((width * height * bpp)) t.pnm; } >plain.pnm
    "$PANQUILT" -g "$width:$height" -i t.pnm -o joined.pnm 2>err.txt || {
        fail "'$name': panquilt: $(tail -1 err.txt)"
        continue
    }
    pamtopnm plain.pnm | cmp -s - joined.pnm || fail "'$name': the raster does not begin behind the line feed"
done

# Refused by both: rows are panquilt's message | header.
refused=(
    "Cannot read width and height from PPM image t.pnm.|P5 x 2 255\nA"
    "Cannot read width and height from PPM image t.pnm.|P5 3xx2 255\nAAAAAA"
    "Cannot read width and height from PPM image t.pnm.|P5 \0003 2 255\nAAAAAA"
    "Cannot read width and height from PPM image t.pnm.|P5 3 \0002 255\nAAAAAA"
    "Cannot read color depth from PPM image t.pnm.|P5 3 2 \000255\nAAAAAA"
    "Cannot read color depth from PPM image t.pnm.|P5 3 2 x\nAAAAAA"
    "Invalid width or height read from PPM image t.pnm.|P5 0 2 255\n"
    "Unsupported number of colors (0) in PPM image t.pnm.|P5 3 2 0\nAAAAAA"
    "Unsupported number of colors (65536) in PPM image t.pnm.|P5 3 2 65536\nAAAAAAAAAAAA"
)
for row in "${refused[@]}"; do
    message=${row%%|*}
    header=${row#*|}
    name=$header
    printf "$header" >t.pnm
    pamfile t.pnm >/dev/null 2>&1 && fail "'$name': Netpbm accepts it; the table wants headers it refuses"
    "$PANQUILT" -g 3:2 -i t.pnm -o joined.pnm 2>err.txt && fail "'$name': panquilt accepts it"
    grep -qxF "Error:   $message" err.txt || fail "'$name': panquilt says $(grep Error err.txt)"
done

finish "all header checks against Netpbm passed"
