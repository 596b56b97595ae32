#!/bin/bash
# SPDX-License-Identifier: MIT
# EXR pieces end to end, from real renderers and tools: POV-Ray 3.7 +FE
# region renders of an uneven 3 x 3 split (with and without +UA) joined
# under -s and compared with the whole render; oiiotool crops with and
# without position, an overscan piece, a tiled piece, float channels and
# piz, joined with and without -n; every refusal with its message; a file
# cut short and a damaged block, the old output kept; of two damaged
# strips, the first told; writes that fail.
# Usage: exr_test.sh path/to/panquilt
set -u
read -r -a runner <<<"${RUNNER:-}"
PANQUILT_BINARY=$(realpath "$1")
SOURCE=$(realpath "$(dirname "$0")/..")
source "$SOURCE/tests/report.sh"
source "$SOURCE/tests/expect.sh"
panquilt() { "${runner[@]}" "$PANQUILT_BINARY" "$@"; }
if missing povray oiiotool exrheader; then
    echo "SKIP: the EXR tests: $absent not installed (Debian: povray, openimageio-tools, openexr)"
    exit 77
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

W=301 H=203
# same NAME A B: the two images hold the same pixels, bit for bit, and the
# same windows.
same() {
    oiiotool --diff --fail 0 --failpercent 0 "$2" "$3" >diff.txt 2>&1 || { fail "$1: pixels differ"; tail -3 diff.txt; }
    [ "$(exrheader "$2" | grep Window)" = "$(exrheader "$3" | grep Window)" ] || fail "$1: windows differ"
}

# The renders: the whole picture, and the regions of -n 3:3:301:203, each
# in place in a whole-size file (POV-Ray 3.7's +FE), opaque and with alpha.
scene=$SOURCE/examples/scene.pov
render() { povray "$scene" +W$W +H$H -A -D +FE "$@" >/dev/null 2>&1; }
render +Owhole.exr & render +UA +Owhole_a.exr &
panquilt -q -n 3:3:$W:$H -p >plan.txt
while read -r t c r x y w h; do
    render +Or$((t - 1)).exr +SC$((x + 1)) +EC$((x + w)) +SR$((y + 1)) +ER$((y + h)) &
    render +UA +Oa$((t - 1)).exr +SC$((x + 1)) +EC$((x + w)) +SR$((y + 1)) +ER$((y + h)) &
done <plan.txt
wait

run -q -s -n 3:3:$W:$H r?.exr -o joined.exr
[ "$status" = 0 ] || fail "region renders: status $status: $(cat err.txt)"
same "region renders" whole.exr joined.exr
run -q -s -n 3:3:$W:$H a?.exr -o joined_a.exr
[ "$status" = 0 ] || fail "region renders with alpha: status $status: $(cat err.txt)"
same "region renders with alpha" whole_a.exr joined_a.exr
exrheader joined_a.exr | grep -q 'software (type string): "POV-Ray' || fail "the first input's attributes were not copied"

# Named in the wrong order: each render lies in another cell (alpha 1
# outside the region does not make a pixel count).
for set in r a; do
    expect "misplaced ($set)" 0 "Warning: file ${set}1.exr holds nothing in its cell: its render lies in the cell at column 2, row 1
Warning: file ${set}0.exr holds nothing in its cell: its render lies in the cell at column 1, row 1
" -q -n 3:3:$W:$H ${set}1.exr ${set}0.exr ${set}[2-8].exr -o x.exr
done
expect "misplaced under -s" 1 "Error:   file r1.exr holds nothing in its cell: its render lies in the cell at column 2, row 1

" -q -s -n 3:3:$W:$H r1.exr r0.exr r[2-8].exr -o x.exr
# One file named for two tiles: named before the join, refused under -s.
ln -f r3.exr r3-again.exr
expect "one file twice" 0 "Warning: tiles 4 and 5 are the same file, r3.exr
Warning: file r3-again.exr holds nothing in its cell: its render lies in the cell at column 1, row 2
" -q -n 3:3:$W:$H r[0-3].exr r3-again.exr r[5-8].exr -o x.exr
expect "one file twice under -s" 1 "Error:   tiles 4 and 5 are the same file, r3.exr

" -q -s -n 3:3:$W:$H r[0-3].exr r3-again.exr r[5-8].exr -o x.exr
# Whole-size renders all have the whole data window.
expect "renders without -n" 1 "Error:   files r0.exr and r1.exr overlap: give -n or -g to say where each cell is

" -q r?.exr -o x.exr

# Two row strips copied as they stand (-n 1:2: rows 0-100 and 101-202),
# each rendered in one line block of its cell only (lines 48-63, 144-159).
# Few of a strip's blocks are decoded to be looked into, and which depends
# on how the threads meet: a strip that holds its render in a block only
# checked is looked into again after the raster, so it is never told
# misplaced (each run a fresh chance to look into none of those lines).
# Named the other way round, both are.
render +Ol0.exr +SR49 +ER64 & render +Ol1.exr +SR145 +ER160 & wait
oiiotool l0.exr l1.exr --add -o lines.exr
for attempt in 1 2 3 4 5; do
    expect "a render in one block of a strip (run $attempt)" 0 "" -q -n 1:2:$W:$H l0.exr l1.exr -o joined.exr
done
same "a render in one block of a strip" lines.exr joined.exr
expect "strips swapped" 0 "Warning: file l1.exr holds nothing in its cell: its render lies in the cell at column 1, row 2
Warning: file l0.exr holds nothing in its cell: its render lies in the cell at column 1, row 1
" -q -n 1:2:$W:$H l1.exr l0.exr -o x.exr

# Crops with position (--crop), without (--cut), in any order.
n=0
while read -r t c r x y w h; do
    oiiotool whole.exr --crop ${w}x$h+$x+$y -o c$n.exr
    oiiotool whole.exr --cut ${w}x$h+$x+$y -o u$n.exr
    n=$((n + 1))
done <plan.txt
run -q c8.exr c3.exr c1.exr c0.exr c2.exr c4.exr c5.exr c6.exr c7.exr -o joined.exr
[ "$status" = 0 ] || fail "positioned crops: status $status: $(cat err.txt)"
same "positioned crops by their data windows" whole.exr joined.exr
for pieces in c u; do
    run -q -s -n 3:3:$W:$H $pieces?.exr -o joined.exr
    [ "$status" = 0 ] || fail "crops $pieces with -n: status $status: $(cat err.txt)"
    same "crops $pieces with -n" whole.exr joined.exr
done
# -d: each piece's channels and windows, and the output's channels.
oiiotool whole.exr --crop 150x203+0+0 -o h0.exr; oiiotool whole.exr --crop 151x203+150+0 -o h1.exr
expect "-d" 0 "
running with settings:
 input file <h0.exr>:
     - width:$W
     - height:$H
     - channels:B:half,G:half,R:half
     - data window:0,0-149,202
     - display window:0,0-300,202
     - partial:1
 input file <h1.exr>:
     - width:$W
     - height:$H
     - channels:B:half,G:half,R:half
     - data window:150,0-300,202
     - display window:0,0-300,202
     - partial:1

 output file <joined.exr>:
     - width:$W
     - height:$H
     - channels:B:half,G:half,R:half

" -q -d h1.exr h0.exr -o joined.exr
same "-d" whole.exr joined.exr

# The first piece's attributes, one of them named with more than 31 bytes.
oiiotool c0.exr --attrib a_name_that_is_longer_than_31_bytes long -o long0.exr
run -q long0.exr c[1-8].exr -o joined.exr
[ "$status" = 0 ] || fail "a long attribute name: status $status: $(cat err.txt)"
exrheader joined.exr | grep -q '^a_name_that_is_longer_than_31_bytes (type string): "long"' || fail "the long attribute name was not copied"
same "a long attribute name" whole.exr joined.exr
expect "crops without position, without -n" 1 "Error:   file u2.exr has display window 0,0-100,66, but file u0.exr has 0,0-99,66

" -q u?.exr -o x.exr

# Overscan: 10 pixels past the cell on every side, the origin negative.
oiiotool whole.exr --fullpixels --crop 120x87-10-10 -o over.exr
exrheader over.exr | grep -q 'dataWindow (type box2i): (-10 -10) - (109 76)' || fail "overscan fixture"
run -q -s -n 3:3:$W:$H over.exr c[1-8].exr -o joined.exr
[ "$status" = 0 ] || fail "overscan with -n: status $status: $(cat err.txt)"
same "overscan with -n" whole.exr joined.exr
expect "overscan without -n" 1 "Error:   files over.exr and c1.exr overlap: give -n or -g to say where each cell is

" -q over.exr c[1-8].exr -o x.exr

# A tiled piece (the output stays scanline, zip), float channels with piz.
oiiotool c4.exr --tile 64 64 -o tiled.exr
run -q c[0-3].exr tiled.exr c[5-8].exr -o joined.exr
same "a tiled piece" whole.exr joined.exr
oiiotool whole.exr --crop 100x67+0+0 --tile 32 16 -o tiled0.exr
run -q tiled0.exr c[1-8].exr -o joined.exr
same "a tiled first piece" whole.exr joined.exr
exrheader joined.exr | grep -q 'compression (type compression): zip, multi-scanline' || fail "tiled first piece: not zip"
exrheader joined.exr | grep -q 'tiles' && fail "tiled first piece: the output is tiled"
oiiotool whole.exr -d float --compression piz -o float.exr
n=0
while read -r t c r x y w h; do oiiotool float.exr --crop ${w}x$h+$x+$y -o f$n.exr; n=$((n + 1)); done <plan.txt
run -q f?.exr -o joined.exr
same "float and piz" float.exr joined.exr
exrheader joined.exr | grep -q 'compression (type compression): piz' || fail "float and piz: not piz"
run -q -n 3:3:$W:$H f?.exr -o joined.exr
same "float and piz with -n" float.exr joined.exr
# The other lossless compressions, uncompressed blocks among them (which
# OpenEXR reads by a path of its own).
for compression in none rle zips pxr24; do
    oiiotool whole.exr --compression $compression -o k.exr
    n=0
    while read -r t c r x y w h; do oiiotool k.exr --crop ${w}x$h+$x+$y -o k$n.exr; n=$((n + 1)); done <plan.txt
    run -q k?.exr -o joined.exr
    [ "$status" = 0 ] || fail "$compression: status $status: $(cat err.txt)"
    same "$compression" k.exr joined.exr
done

# The refusals, each before the output is opened.
echo "old image" >old.exr
oiiotool c0.exr c1.exr --siappend -o parts.exr
oiiotool c0.exr --ch R,G,B,Z=0.5 --deepen -o deep.exr
pnm=$SOURCE/examples/tiles/tile-00.ppm
expect "multi-part" 1 "Error:   file parts.exr has 2 parts: only single-part EXR images can be joined

" -q parts.exr -o old.exr
expect "deep" 1 "Error:   file deep.exr holds deep data, which cannot be joined

" -q deep.exr -o old.exr
expect "PPM into EXR" 1 "Error:   EXR output needs EXR inputs: file $pnm is not an EXR image

" -q -g 100:67 c0.exr "$pnm" -o old.exr
expect "EXR into PPM" 1 "Error:   file c0.exr is an EXR image: name an output ending in .exr

" -q -g 100:67 "$pnm" c0.exr -o old.ppm
expect "EXR to standard output" 1 "Error:   file c0.exr is an EXR image: name an output ending in .exr

" -q -g 100:67 c0.exr
expect "channels" 1 "Error:   file f1.exr has channels B:float,G:float,R:float, but file c0.exr has B:half,G:half,R:half

" -q c0.exr f1.exr c[2-8].exr -o old.exr
oiiotool whole.exr --crop 301x203+0+0 -o display.exr
oiiotool whole.exr --fullsize 302x203+0+0 --crop 100x67+0+0 -o wider.exr
expect "another display window" 1 "Error:   file wider.exr has display window 0,0-301,202, but file c1.exr has 0,0-300,202

" -q c1.exr wider.exr c[2-8].exr -o old.exr
oiiotool whole.exr --crop 150x67+0+0 -o b0.exr; oiiotool whole.exr --crop 151x67+150+0 -o b1.exr
oiiotool whole.exr --crop 100x136+0+67 -o b2.exr; oiiotool whole.exr --crop 201x136+100+67 -o b3.exr
expect "bricks" 1 "Error:   the data windows of the inputs do not form a grid of columns and rows

" -q b?.exr -o old.exr
# A margin's text is read without -g and -n too, where the data windows place the pieces.
expect "a bad margin without -g" 1 "Error:   invalid margin x

" -q -m x c[0-8].exr -o old.exr
expect "a gap" 1 "Error:   no input covers pixel 100,67 of the display window

" -q c[0-3].exr c[5-8].exr -o old.exr
expect "an overlap" 1 "Error:   files c4.exr and c4.exr overlap: give -n or -g to say where each cell is

" -q c[0-4].exr c4.exr c[5-8].exr -o old.exr
[ "$(cat old.exr)" = "old image" ] || fail "a refused run changed the old output"

# Cut short: the blocks the file holds are used, the rest are zero.
bytes=$(stat -c %s whole.exr)
head -c $((bytes / 2)) whole.exr >short.exr
run -q -g $W:$H short.exr -o joined.exr
[ "$status" = 0 ] && grep -q '^Warning: file short.exr is cut short: [0-9]* missing pixels were written black$' err.txt ||
    fail "cut short: $(cat err.txt)"
oiiotool joined.exr --cut ${W}x40+0+0 -o top.exr; oiiotool whole.exr --cut ${W}x40+0+0 -o top0.exr
same "cut short: the blocks held" top0.exr top.exr
expect "cut short under -s" 1 "Error:   file short.exr is cut short: $(sed -n 's/.*short: \([0-9]*\) missing.*/\1/p' err.txt) pixels are missing

" -q -s -g $W:$H short.exr -o old.exr
# A damaged block: OpenEXR's reason, and the old output kept.
cp whole.exr damaged.exr
printf '\377\377\377\377\377\377\377\377' | dd of=damaged.exr bs=1 seek=$((bytes / 2)) conv=notrunc 2>/dev/null
expect "a damaged block" 1 "Error:   Error reading from file damaged.exr: Decode pipeline unable to decompress data

" -q -g $W:$H damaged.exr -o old.exr
[ "$(cat old.exr)" = "old image" ] || fail "a failed run changed the old output"
ls -a | grep -q '^\.panquilt-' && fail "a temporary file was left"

# Two row strips copied as they stand, the first with a damaged zip stream in
# block 1, the second with a damaged leader in block 10: the first damage in
# input order is told, though the second's read fails before the first's
# check does.
python3 - <<'EOF'
import struct
def offsets(data, count):
    i = 8
    while data[i] != 0:
        name_end = data.index(b'\0', i)
        type_end = data.index(b'\0', name_end + 1)
        i = type_end + 5 + struct.unpack_from('<i', data, type_end + 1)[0]
    return [struct.unpack_from('<Q', data, i + 1 + 8 * n)[0] for n in range(count)]
data = bytearray(open('whole.exr', 'rb').read())
table = offsets(data, 13)
bad_zip = bytearray(data)
bad_zip[table[1] + 28:table[1] + 36] = b'\xff' * 8
open('bad_zip.exr', 'wb').write(bad_zip)
bad_leader = bytearray(data)
struct.pack_into('<i', bad_leader, table[10], 12345)
open('bad_leader.exr', 'wb').write(bad_leader)
EOF
expect "a damaged leader" 1 "Error:   Error reading from file bad_leader.exr: a block's leader does not match the offset table

" -q -n 1:2:$W:$H whole.exr bad_leader.exr -o old.exr
expect "the first damage in input order" 1 "Error:   Error reading from file bad_zip.exr: Decode pipeline unable to decompress data

" -q -n 1:2:$W:$H bad_zip.exr bad_leader.exr -o old.exr
[ "$(cat old.exr)" = "old image" ] || fail "a failed run changed the old output"

# A write that fails, cut short by the file size limit (its signal ignored)
# or refused by a full device: told, and the old output kept.
(trap '' XFSZ; ulimit -f 20; exec "$PANQUILT_BINARY" -q -g $W:$H whole.exr -o old.exr) >out.bin 2>err.txt
[ "$?" = 1 ] && [ "$(cat err.txt)" = "Error:   error writing output old.exr: File too large" ] ||
    fail "file size limit: $(cat err.txt)"
[ "$(cat old.exr)" = "old image" ] || fail "file size limit: the old output was changed"
ls -a | grep -q '^\.panquilt-' && fail "file size limit: a temporary file was left"
ln -s /dev/full full.exr
expect "a full device" 1 "Error:   error writing output full.exr: No space left on device

" -q -g $W:$H whole.exr -o full.exr

finish "EXR pieces"
