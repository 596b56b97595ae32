#!/bin/bash
# SPDX-License-Identifier: MIT
# End-to-end runs of the real binary with PNG tiles and PNG output: every PNG
# message with its exact standard error and status, the old output kept
# where a run fails, the tiles of every colour type against Netpbm's
# decoding, and POV-Ray 3.7 region renders written as PNG (+FN8, +FN16)
# joined to PNG and to PPM, pixel for pixel the whole render.
# Usage: png_cli_test.sh path/to/panquilt
# With RUNNER set (e.g. "valgrind -q --error-exitcode=99"), every run of the
# binary goes through it.
set -u
read -r -a runner <<<"${RUNNER:-}"
PANQUILT_BINARY=$(realpath "$1")
SOURCE=$(realpath "$(dirname "$0")/..")
FIXTURES=$SOURCE/tests/data/png
source "$SOURCE/tests/report.sh"
source "$SOURCE/tests/expect.sh"
panquilt() { "${runner[@]}" "$PANQUILT_BINARY" "$@"; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
cp "$FIXTURES"/*.png "$FIXTURES"/*.raw . || fail "no PNG fixtures in $FIXTURES"

BANNER=$'Panoret Tile 0.1 alpha\n'
START=$'\nCombining 1 tiles into one image...\n'

no_temporary() { # NAME
    if ls -a | grep -q '^\.panquilt-'; then fail "$1: a temporary file was left"; fi
}

# kept NAME FILE: the old output is as it was, and nothing is left behind.
kept() {
    [ "$(cat "$2")" = "old image" ] || fail "$1: the old output was changed"
    no_temporary "$1"
}

# png_chunks FILE: the types of the file's chunks, one a line.
png_chunks() {
    python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 8
while at + 8 <= len(data):
    length, = struct.unpack(">I", data[at:at + 4])
    print(data[at + 4:at + 8].decode("latin-1"))
    at += 12 + length' "$1"
}

# colour_type FILE: the colour type in a PNG's header.
colour_type() { od -An -tu1 -j 25 -N 1 "$1" | tr -d ' '; }

if missing python3; then
    finish "" "the PNG command-line checks need python3 (Debian: python3-minimal)"
fi

# ---- The messages, each exactly, and what a failing run leaves ----
printf 'old image\n' >kept.ppm
printf 'old image\n' >kept.png
expect interlaced 1 "$BANNER"$'Error:   File interlaced.png is an interlaced PNG, which cannot be read row by row.\n\n' \
    -g 13:9 -i interlaced.png -o kept.png
kept interlaced kept.png
# Damage found while the rows are decoded ends the run, the image unwritten,
# also after the rows of another tile were given.
for damage in "bad_crc.png|40:30|invalid chunk checksum" "bad_crc_last.png|40:30|invalid chunk checksum" \
    "bad_zlib.png|40:30|IDAT stream error" "bad_filter.png|40:30|invalid scanline filter" \
    "bad_index.png|13:9|invalid palette (PLTE) index"; do
    IFS='|' read -r file size reason <<<"$damage"
    width=${size%:*} height=${size#*:}
    for output in kept.ppm kept.png; do
        expect "damaged $file into $output" 1 "$BANNER"$'\nCombining 2 tiles into one image...\nError:   Error reading from file '"$file: $reason"$'\n\n' \
            -g "$size:$((2 * width)):$height" -i multi_idat.png -i "$file" -o "$output"
        kept "damaged $file into $output" "$output"
    done
done
# Damage before the image data is found when the header is read.
expect bad_chunk 1 "$BANNER"$'Error:   Error reading from file bad_chunk.png: unknown critical chunk\n\n' \
    -g 40:30 -i bad_chunk.png -o kept.png
kept bad_chunk kept.png
# A maximum value a PNG cannot hold, of an input the image needs, is refused
# before the output is touched (a file with two links would be cut open).
printf 'P5\n13 9\n1000\n' >grey1000.pgm && head -c 234 /dev/urandom >>grey1000.pgm
printf 'P6\n13 9\n15\n' >colour15.ppm && head -c 351 /dev/zero >>colour15.ppm
ln kept.png kept-link.png
expect maxval_1000 1 "$BANNER"$'\nError:   file grey1000.pgm has maxval 1000, which a PNG cannot hold\n\n' \
    -g 13:9:26:9 -i rgb8.png -i grey1000.pgm -o kept.png
kept maxval_1000 kept.png
expect maxval_15_quiet 1 $'Error:   file colour15.ppm has maxval 15, which a PNG cannot hold\n\n' \
    -q -g 13:9:26:9 -i colour15.ppm -i grey1000.pgm -o kept-link.png
kept maxval_15_quiet kept-link.png
rm kept-link.png
# The same into a PPM, and an input the image does not need, are not refused.
run -q -g 13:9:26:9 -i rgb8.png -i grey1000.pgm -o maxval.ppm
[ "$status" = 0 ] || fail "maxval 1000 into a PPM: status $status"
expect maxval_of_unused_input 0 $'Warning: 1 of the input files are not used (the image needs 1)\n' \
    -q -g 13:9 -i rgb8.png -i grey1000.pgm -o unused.png
# A truncated PNG is cut short: its whole IDAT chunks give 14 rows.
expect truncated 0 "$BANNER$START"$'\nWarning: file truncated.png is cut short: 640 missing pixels were written black\nFinished!\n' \
    -g 40:30 -i truncated.png -o truncated.ppm
{ printf 'P6\n40 30\n255\n'; head -c $((14 * 120)) multi_idat.raw; head -c $((16 * 120)) /dev/zero; } >truncated-expected.ppm
cmp -s truncated.ppm truncated-expected.ppm || fail "truncated: not its 14 rows and black"
# Alpha dropped: one warning for each input the image needs, in input order,
# after that input's cut-short warning; quiet, on lines of their own; none
# into a PNG, which keeps it.
head -c 60 rgba8.png >rgba-cut.png
drop() { echo "Warning: file $1 has an alpha channel, which a PGM/PPM image cannot hold: it was dropped"; }
want="$BANNER"$'\nCombining 5 tiles into one image...\n\n'"Warning: file rgba-cut.png is cut short: 117 missing pixels were written black"$'\n'
want+="$(drop rgba-cut.png)"$'\n'"$(drop ga16.png)"$'\n'"$(drop grey8_trns.png)"$'\n'
want+=$'Warning: 1 of the input files are not used (the image needs 4)\nFinished!\n'
expect alpha_dropped 0 "$want" -g 13:9:52:9 -i rgba-cut.png -i ga16.png -i grey8_trns.png -i rgb8.png -i rgba16.png -o alpha.ppm
want="Warning: file rgba-cut.png is cut short: 117 missing pixels were written black"$'\n'"$(drop rgba-cut.png)"$'\n'"$(drop ga16.png)"$'\n'
expect alpha_dropped_quiet 0 "$want" -q -g 13:9:39:9 -i rgba-cut.png -i ga16.png -i rgb8.png -o alpha.pgm
expect alpha_kept 0 $'Warning: file rgba-cut.png is cut short: 117 missing pixels were written black\n' \
    -q -g 13:9:39:9 -i rgba-cut.png -i ga16.png -i rgb8.png -o alpha.png
[ "$(colour_type alpha.png)" = 6 ] || fail "alpha_kept: colour type $(colour_type alpha.png), not RGBA"
# The -d report shows a PNG as any tile: colors its maximum value, rgb 1 for
# palette and colour types.
report=$'\nrunning with settings:\n'
for shape in pal2.png:255:1 grey16.png:65535:0 rgba8.png:255:1; do
    IFS=: read -r name colors rgb <<<"$shape"
    report+=" input file <$name>:"$'\n     - width:13\n     - height:9\n'"     - colors:$colors"$'\n'"     - rgb:$rgb"$'\n     - partial:0\n'
done
report+=$'\n output file <report.png>:\n     - width:39\n     - height:9\n     - colors:65535\n     - rgb:1\n\n'
expect debug_report 0 "$BANNER$report"$'\nCombining 3 tiles into one image...\n\nFinished!\n' \
    -d -g 13:9:39:9 -i pal2.png -i grey16.png -i rgba8.png -o report.png

# ---- Under -s: alpha a PGM/PPM output would drop is refused before the
# output is touched; a PNG cut short, found only while it is decoded, fails
# the run after the image is written, before it is put in place; a PNG's type
# is PGM when grey and PPM when colour, palette included, alpha not counted ----
expect strict_alpha 1 "$BANNER"$'\nError:   file ga8.png has an alpha channel, which a PGM/PPM image cannot hold\n\n' \
    -s -g 13:9:39:9 -i grey8.png -i ga8.png -i grey8_trns.png -o kept.ppm
kept strict_alpha kept.ppm
expect strict_alpha_into_png 0 "" -q -s -g 13:9:39:9 -i grey8.png -i ga8.png -i grey8_trns.png -o strict.png
# One pixel missing is as many as any.
for short in "truncated.png|40:30|640" "one_row_short.png|1:6|1"; do
    IFS='|' read -r file size count <<<"$short"
    expect "strict_cut_short $file" 1 "$BANNER$START"'Error:   file '"$file is cut short: $count pixels are missing"$'\n\n' \
        -s -g "$size" -i "$file" -o kept.png
    kept "strict_cut_short $file" kept.png
done
{ printf 'P6\n13 9\n255\n'; cat rgb8.raw; } >rgb8.ppm
expect strict_palette_is_ppm 0 "" -q -s -g 13:9:39:9 -i pal8.png -i rgb8.ppm -i rgba8.png -o strict.png
expect strict_grey_is_pgm 1 "$BANNER"$'Error:   file grey8.png is PGM with maxval 255, but file pal8.png is PPM with maxval 255\n\n' \
    -s -g 13:9:26:9 -i pal8.png -i grey8.png -o kept.png
kept strict_grey_is_pgm kept.png

# ---- What is a PNG: the signature in, the name out ----
# A PNG named .ppm is read as a PNG, a PPM named .png as a PPM; an output
# named .PNG is a PNG; standard output, also named, is always PGM or PPM.
cp rgb8.png photo.ppm
{ printf 'P6\n13 9\n255\n'; cat rgb8.raw; } >raster.png
run -q -g 13:9:26:9 -i photo.ppm -i raster.png -o named.PNG
[ "$status" = 0 ] && [ "$(head -c 4 named.PNG | od -An -c | tr -d ' ')" = '211PNG' ] || fail "output named .PNG: not a PNG"
run -q -g 13:9:26:9 -i photo.ppm -i raster.png -o /dev/stdout
[ "$status" = 0 ] && [ "$(head -c 2 out.bin)" = P6 ] || fail "-o /dev/stdout: not a PPM"
run -q -g 13:9:26:9 -i photo.ppm -i raster.png
[ "$status" = 0 ] && [ "$(head -c 2 out.bin)" = P6 ] || fail "standard output: not a PPM"
if missing pngtopam; then
    skip "the PNG output's image" "$absent not installed (Debian: netpbm)"
else
    pngtopam named.PNG | cmp -s - out.bin || fail "output named .PNG: not the image of the PPM"
fi

# ---- The chunks of a first PNG input: gAMA, cHRM, sRGB, and iCCP of the
# output's colour kind; never text, nor sRGB beside a profile ----
run -q -g 13:9:26:9 -i chunks_srgb.png -i rgb8.png -o srgb.png
[ "$(png_chunks srgb.png | tr '\n' ' ')" = "IHDR cHRM gAMA sRGB IDAT IEND " ] ||
    fail "chunks of an sRGB first input: $(png_chunks srgb.png | tr '\n' ' ')"
run -q -g 13:9:26:9 -i chunks_iccp_rgb.png -i grey8.png -o colour-profile.png
[ "$(png_chunks colour-profile.png | tr '\n' ' ')" = "IHDR gAMA iCCP IDAT IEND " ] ||
    fail "colour profile into a colour output: $(png_chunks colour-profile.png | tr '\n' ' ')"
# (This fixture is a colour image that carries a grey profile.)
run -q -g 13:9:26:9 -i chunks_iccp_grey.png -i grey8.png -o grey-profile.png
[ "$(png_chunks grey-profile.png | tr '\n' ' ')" = "IHDR gAMA IDAT IEND " ] ||
    fail "grey profile into a colour output: $(png_chunks grey-profile.png | tr '\n' ' ')"
run -q -g 13:9:26:9 -i rgb8.png -i chunks_srgb.png -o second.png
[ "$(png_chunks second.png | tr '\n' ' ')" = "IHDR IDAT IEND " ] || fail "chunks of a second input copied"

# ---- Tiles of every colour type and depth, as Netpbm decodes them ----
# Each fixture beside a PPM tile into a PPM, and into a PNG read back:
# pngtopam's image, brought to 8 bits where its depth is lower (1, 2 and 4-bit
# samples are fractions of their full range), alpha dropped.
if missing pngtopam pamdepth pamfile pamtopnm; then
    skip "the tiles of every colour type" "$absent not installed (Debian: netpbm)"
else
    for fixture in grey1 grey2 grey4 grey8 grey16 grey2_trns grey8_trns grey16_trns rgb8 rgb8_trns rgb16 \
        pal2 pal4_trns pal8 ga8 ga16 rgba8 rgba16 chunks_srgb multi_idat no_iend; do
        pngtopam "$fixture.png" >peer.pnm 2>/dev/null
        read -r _ _ _ _ _ _ maxval _ < <(pamfile -machine peer.pnm)
        [ "$maxval" -lt 255 ] && pamdepth 255 peer.pnm >peer-8.pnm 2>/dev/null && mv peer-8.pnm peer.pnm
        read -r width height < <(pamfile -size peer.pnm)
        run -q -g "$width:$height" -i "$fixture.png" -o "$fixture.pnm"
        [ "$status" = 0 ] && cmp -s "$fixture.pnm" <(pamtopnm peer.pnm) || fail "$fixture into a PGM/PPM: not pngtopam's image"
        run -q -g "$width:$height" -i "$fixture.png" -o "$fixture-out.png"
        [ "$status" = 0 ] && cmp -s <(pngtopam "$fixture-out.png") <(pamtopnm peer.pnm) ||
            fail "$fixture into a PNG: not pngtopam's image"
    done
fi

# ---- The PNG output on 1, 2 and 8 cores: the same bytes, the joined image ----
# Pictures of a few bands (a band holds 1 MiB of rows), the last one short,
# split into 2 x 2 PNG tiles of each output type, joined on the cores that
# taskset gives, decoded by Netpbm and by Pillow.
# write_png FILE WIDTH HEIGHT CHANNELS BITS [RAW [BAD_FROM]]: a PNG of smooth
# rows and noise, filter None; with RAW, its raster there too; with BAD_FROM,
# rows from there on with an invalid filter type.
write_png() {
    python3 - "$@" <<'PY'
import os, struct, sys, zlib
path, width, height, channels, bits = sys.argv[1], *map(int, sys.argv[2:6])
raw_path = sys.argv[6] if len(sys.argv) > 6 else ""
bad_from = int(sys.argv[7]) if len(sys.argv) > 7 else height
row_bytes = width * channels * bits // 8
rows = []
for y in range(height):
    rows.append(os.urandom(row_bytes) if y % 3 == 2 else bytes((x // 3 + y) & 255 for x in range(row_bytes)))
if raw_path:
    open(raw_path, "wb").write(b"".join(rows))
data = b"".join((b"\x09" if y >= bad_from else b"\x00") + row for y, row in enumerate(rows))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
kind = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bits, kind, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(data, 1)) + chunk(b"IEND", b"")
open(path, "wb").write(png)
PY
}
# tile_of WHOLE.raw WIDTH HEIGHT PIXEL_BYTES OUT.png CHANNELS BITS X Y W H: a
# tile cut from the raster, as a PNG.
if missing taskset pngtopam; then
    skip "the PNG output on 1, 2 and 8 cores" "$absent not installed (Debian: util-linux, netpbm)"
else
    cores="0 0,1"
    [ "$(nproc)" -ge 8 ] && cores="$cores 0-7"
    pillow=/usr/bin/python3
    "$pillow" -c 'import PIL' 2>/dev/null || pillow=""
    [ -n "$pillow" ] || skip "the PNG output decoded by Pillow" "Pillow not installed (Debian: python3-pil)"
    for kind in "1 8 2002 1101" "1 16 1000 730" "3 8 1000 730" "3 16 1000 730" "4 8 900 610" "4 16 700 500"; do
        read -r channels bits width height <<<"$kind"
        name=c$channels-$bits
        write_png whole-$name.png "$width" "$height" "$channels" "$bits" whole-$name.raw
        half_w=$((width / 2)) half_h=$((height / 2))
        # The tiles, cut by panquilt itself into PNG from the whole picture's PNG.
        n=0
        for y in 0 "$half_h"; do
            for x in 0 "$half_w"; do
                w=$half_w h=$half_h
                [ "$x" = 0 ] || w=$((width - half_w))
                [ "$y" = 0 ] || h=$((height - half_h))
                python3 - whole-$name.raw "$width" "$((channels * bits / 8))" "$x" "$y" "$w" "$h" tile.raw <<'PY'
import sys
raw, width, pixel, x, y, w, h, out = sys.argv[1], *map(int, sys.argv[2:8]), sys.argv[8]
data = open(raw, "rb").read()
row = width * pixel
open(out, "wb").write(b"".join(data[(y + r) * row + x * pixel:(y + r) * row + (x + w) * pixel] for r in range(h)))
PY
                python3 - tile.raw tile-$name-$n.png "$w" "$h" "$channels" "$bits" <<'PY'
import struct, sys, zlib
raw, path, width, height, channels, bits = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
data = open(raw, "rb").read()
row = width * channels * bits // 8
body = b"".join(b"\x00" + data[y * row:(y + 1) * row] for y in range(height))
def chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
kind = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bits, kind, 0, 0, 0))
                       + chunk(b"IDAT", zlib.compress(body, 1)) + chunk(b"IEND", b""))
PY
                n=$((n + 1))
            done
        done
        geometry=$half_w,$((width - half_w)):$half_h,$((height - half_h))
        first=""
        for set in $cores; do
            taskset -c "$set" "$PANQUILT_BINARY" -q -g "$geometry" tile-$name-?.png -o joined-$name-$set.png 2>err.txt ||
                fail "$name on cores $set: $(cat err.txt)"
            if [ -z "$first" ]; then
                first=joined-$name-$set.png
            else
                cmp -s "$first" joined-$name-$set.png || fail "$name: cores $set give other bytes than cores 0"
            fi
        done
        # pngtopam -alphapam adds an alpha channel to an image without one.
        decoder=(pngtopam -alphapam)
        [ $((channels % 2)) = 0 ] || decoder=(pngtopam)
        "${decoder[@]}" "$first" 2>/dev/null | python3 -c '
import sys
pam = sys.stdin.buffer.read()
raster = pam[pam.index(b"ENDHDR\n") + 7:] if pam.startswith(b"P7") else pam[len(b"".join(pam.split(b"\n", 3)[:3])) + 3:]
sys.exit(0 if raster == open(sys.argv[1], "rb").read() else 1)' whole-$name.raw || fail "$name: pngtopam does not give the image"
        if [ -n "$pillow" ] && { [ "$bits" = 8 ] || [ "$channels" = 1 ]; }; then
            "$pillow" -c '
import sys
from PIL import Image
image = Image.open(sys.argv[1])
if image.mode in ("I", "I;16", "I;16B"):  # 16-bit grey, as Pillow versions hold it
    raster = b"".join(value.to_bytes(2, "big") for value in image.getdata())
else:
    raster = image.tobytes()
sys.exit(0 if raster == open(sys.argv[2], "rb").read() else 1)' "$first" whole-$name.raw || fail "$name: Pillow does not give the image"
        fi
    done
    # A row that cannot be read, after bands went to the workers, ends the
    # run as on one core, and the old output stays.
    write_png late-damage.png 1000 800 3 8 "" 700
    printf 'old image\n' >kept.png
    for set in $cores; do
        taskset -c "$set" "$PANQUILT_BINARY" -q -g 1000:800 late-damage.png -o kept.png >out.bin 2>err.txt
        status=$?
        [ "$status" = 1 ] && [ "$(cat err.txt)" = "Error:   Error reading from file late-damage.png: invalid scanline filter" ] ||
            fail "a damaged row on cores $set: status $status, $(cat err.txt)"
        kept "a damaged row on cores $set" kept.png
    done
fi

# ---- POV-Ray 3.7 region renders as PNG, an uneven 3 x 3 split of 701 x 467 ----
if missing povray pngtopnm; then
    skip "POV-Ray region renders as PNG" "$absent not installed (Debian: povray, netpbm)"
elif [ ${#runner[@]} -gt 0 ]; then
    by_design "POV-Ray region renders as PNG" "they take minutes under the runner"
else
    cp "$SOURCE/examples/scene.pov" .
    for depth in 8 16; do
        povray scene.pov +W701 +H467 -A -D +FN$depth +Owhole$depth.png 2>/dev/null
        pngtopnm whole$depth.png >whole$depth.pnm 2>/dev/null
        n=0
        for rows in 1:155 156:311 312:467; do
            for cols in 1:233 234:467 468:701; do
                povray scene.pov +W701 +H467 -A -D +FN$depth +Oregion$depth-$n.png \
                    +SC${cols%:*} +EC${cols#*:} +SR${rows%:*} +ER${rows#*:} 2>/dev/null
                n=$((n + 1))
            done
        done
        # Strict: a PNG's length tells nothing of its rows, and these are whole.
        run -q -s -g 233,234,234:155,156,156 region$depth-?.png -o joined$depth.ppm
        [ "$status" = 0 ] && [ ! -s err.txt ] && cmp -s joined$depth.ppm whole$depth.pnm ||
            fail "POV-Ray +FN$depth regions into a PPM: $(cat err.txt)"
        run -q -g 233,234,234:155,156,156 region$depth-?.png -o joined$depth.png
        [ "$status" = 0 ] && [ ! -s err.txt ] && pngtopnm joined$depth.png 2>/dev/null | cmp -s - whole$depth.pnm ||
            fail "POV-Ray +FN$depth regions into a PNG: $(cat err.txt)"
        # POV-Ray's gAMA and sRGB are copied; its text chunks are not.
        [ "$(png_chunks joined$depth.png | sort -u | tr '\n' ' ')" = "IDAT IEND IHDR gAMA sRGB " ] ||
            fail "POV-Ray +FN$depth regions into a PNG: chunks $(png_chunks joined$depth.png | sort -u | tr '\n' ' ')"
    done
    # 8 and 16-bit regions mixed: the 8-bit samples keep their values.
    run -q -g 233,234,234:155,156,156 region16-0.png region8-1.png region16-[2-8].png -o mixed.ppm
    [ "$status" = 0 ] && [ "$(head -c 20 mixed.ppm | head -n 3 | tail -n 1)" = 65535 ] || fail "mixed depths: $(cat err.txt)"
fi

finish "all PNG command-line checks passed"
