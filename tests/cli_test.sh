#!/bin/bash
# SPDX-License-Identifier: MIT
# End-to-end runs of the real binary: exact standard error, exit status and
# standard output for the option handling, the fatal exit and whole joins.
# Usage: cli_test.sh path/to/panquilt
# With RUNNER set (e.g. "valgrind -q --error-exitcode=99"), every run of the
# binary goes through it.
set -u
read -r -a runner <<<"${RUNNER:-}"
PANQUILT_BINARY=$(realpath "$1")
DATA=$(dirname "$(realpath "$0")")/data
source "$(dirname "$(realpath "$0")")/report.sh"
source "$(dirname "$(realpath "$0")")/expect.sh"
panquilt() { "${runner[@]}" "$PANQUILT_BINARY" "$@"; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

BANNER=$'Panoret Tile 0.1 alpha\n'
USAGE=$'\ncombines partial renders from POV-Ray into a large image \n\nUsage: \n  panquilt \\\n    -g tile_width:tile_height[:total_width:total_height] \\\n    -i input_file ... [-o <output_file>] [OPTIONS]\n\n  input_file has to be in binary ppm or pgm format, or png or exr,\n  if total_width and total_height are omitted they are\n  determined from the input files\n  if output_file is not specified output is written to stdout\n  -n may stand for -g, and input files may be named without -i or by -l\n  EXR pieces whose data windows form a grid need neither -g nor -n\n\nOptions:\n  -d : write additional debug output\n  -q : write only warnings and errors\n  -l list_file : read input file names from list_file, one per line\n  -n columns:rows:total_width:total_height : split the image evenly into columns x rows tiles\n  -m margin : tiles carry a margin of margin pixels around their cell, also in the plan\n  -p : print the tile plan (tile column row left top width height) and exit\n  -s : strict: refuse tiles of the wrong size or type, short, misplaced or unused tiles\n  -v : only print version and exit\n  -h : print this usage info and exit\n\nDISCLAIMER:\n  This program comes without any warranty, especially\n  do not rely on it for security sensitive applications.\n\n'

# A binary PNM: pnm MAGIC WIDTH HEIGHT MAXVAL RASTER-BYTES FILE (random raster bytes).
pnm() {
    printf '%s\n%s %s\n%s\n' "$1" "$2" "$3" "$4" >"$6"
    head -c "$5" /dev/urandom >>"$6"
}

pnm P6 4 4 255 48 a.ppm
pnm P6 4 4 255 48 b.ppm
pnm P5 4 4 255 16 c.pgm
pnm P5 4 4 65535 32 d.pgm

# Options and their statuses.
expect no_arguments 1 "$BANNER$USAGE"$'  no input files specified\n\n'
expect version 0 "$BANNER" -v
expect version_before_input 0 "$BANNER" -v -i missing.ppm
expect help 0 "$BANNER$USAGE" -h -i missing.ppm
expect question_mark 0 "$BANNER$USAGE" -?
expect question_mark_then_rejected_option 0 "$BANNER$USAGE" -? -x
# The long options: --help writes the usage text on standard output,
# --version the version alone (no banner, even without -q); no abbreviation
# is taken.
run --help
[ "$status" = 0 ] && [ "$(cat err.txt; echo .)" = "$BANNER." ] && [ "$(cat out.bin; echo .)" = "$USAGE." ] ||
    fail "--help: status $status, $(head -c 100 out.bin)"
run --version -i missing.ppm
[ "$status" = 0 ] && [ ! -s err.txt ] && [ "$(cat out.bin; echo .)" = $'panquilt 0.1\n.' ] ||
    fail "--version: status $status, $(head -c 100 err.txt)"
expect abbreviated_help 1 "$BANNER$PANQUILT_BINARY"$': unrecognized option \'--he\'\n'"$USAGE" --he
expect unknown_long_option 1 "$BANNER$PANQUILT_BINARY"$': unrecognized option \'--plan\'\n'"$USAGE" --plan
expect input_then_help 0 "$BANNER$USAGE" -i a.ppm -h
expect missing_input_then_help 1 "$BANNER"$'Error:   Cannot open file missing.ppm: No such file or directory.\n\n' -i missing.ppm -h
expect inputs_without_geometry 1 "$BANNER"$'Error:   no tiling geometry given\n\n' -i a.ppm
printf 'P3\n1 1\n255\n0 0 0\n' >plain.ppm
expect bad_header_named 1 "$BANNER"$'Error:   File plain.ppm is not in PPM format (type 51).\n' -i a.ppm -i plain.ppm -h
expect directory_input 1 "$BANNER"$'Error:   Cannot open file .: Is a directory.\n\n' -i .

# Each message about an input names the file and its cause, made real: a
# file that is missing, one this user may not read (root reads anything, so
# as nobody where this runs as root), a directory, tiles smaller than their
# cells (placed, at the edge, and one the image does not need, which must be
# tile-sized). Each row: NAME | ERROR | ARGS
printf 'P6\n4 4\n255\n' >secret.ppm && head -c 48 /dev/zero >>secret.ppm && chmod 000 secret.ppm
pnm P6 3 4 255 36 narrow.ppm
as_user=()
if [ "$(id -u)" = 0 ]; then
    if command -v setpriv >/dev/null; then
        chmod 711 "$WORK" && chmod 644 a.ppm narrow.ppm && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    else
        skip "a file without read permission" "setpriv not installed (Debian: util-linux)"
    fi
fi
while IFS='|' read -r name message args; do
    [ -z "$name" ] && continue
    [ "$name" = "unreadable " ] && [ "$(id -u)" = 0 ] && [ ${#as_user[@]} = 0 ] && continue
    read -r -a args <<<"$args"
    "${as_user[@]}" "$PANQUILT_BINARY" -q "${args[@]}" >out.bin 2>err.txt
    status=$?
    [ "$status" = 1 ] && [ "$(cat err.txt)" = "Error: ${message% }" ] && [ ! -s out.bin ] ||
        fail "cause:${name% }: status $status, $(cat err.txt)"
done <<'CAUSES'
missing    |  Cannot open file missing.ppm: No such file or directory. | -g 4:4 -i missing.ppm
unreadable |  Cannot open file secret.ppm: Permission denied. | -g 4:4 -i a.ppm -i secret.ppm
directory  |  Cannot open file /: Is a directory. | -g 4:4 -i a.ppm /
too small  |  image file a.ppm is smaller than the given tile size (4x4, tile 1 is 8x4) | -g 8:4:8:4 -i a.ppm
edge       |  image file narrow.ppm is smaller than the given tile size (3x4, tile 2 is 4x4) | -g 4:4:8:4 -i a.ppm -i narrow.ppm
unused     |  image file narrow.ppm is smaller than the given tile size (3x4, tile 2 is 4x4) | -g 4:4 -i a.ppm -i narrow.ppm
CAUSES
chmod 600 secret.ppm

# Rejected options: the parser's own diagnostic, the usage text, status 1.
for args in "-z" "-i" "-g" "-o" "-l" "-d -x -i a.ppm"; do
    # shellcheck disable=SC2086
    run $args
    [ "$status" = 1 ] || fail "rejected '$args': status $status"
    grep -q -e "invalid option" -e "requires an argument" err.txt || fail "rejected '$args': no diagnostic"
    [ "${BANNER}" = "$(head -n 1 err.txt)"$'\n' ] || fail "rejected '$args': no banner first"
    tail -c ${#USAGE} err.txt | cmp -s - <(printf '%s' "$USAGE") || fail "rejected '$args': no usage text"
    [ -s out.bin ] && fail "rejected '$args': wrote to stdout"
done

# A pipe cannot be read by position.
run -g 1:1 -i <(cat a.ppm)
[ "$status" = 1 ] && grep -q '^Error:   Cannot seek in file /dev/fd/[0-9]*\.$' err.txt || fail "pipe input: $(cat err.txt)"

# A whole join to stdout: only the image on stdout, every message on stderr.
# A 16-bit tile among 8-bit ones is named before the join.
MIXED=$'Warning: file d.pgm is PGM with maxval 65535, but file a.ppm is PPM with maxval 255\n'
expect join_to_stdout 0 "$BANNER$MIXED"$'\nCombining 4 tiles into one image...\n\nFinished!\n' -g 4:4:8:8 -i a.ppm -i b.ppm -i c.pgm -i d.pgm
[ "$(head -c 13 out.bin)" = $'P6\n8 8\n65535' ] || fail "join_to_stdout: header"
[ "$(stat -c %s out.bin)" = $((13 + 8 * 8 * 6)) ] || fail "join_to_stdout: size $(stat -c %s out.bin)"

# The last -g and the last -o win.
expect later_options_win 0 "$BANNER"$'\nCombining 1 tiles into one image...\n\nFinished!\n' -g 10:10 -o first.ppm -g 4:4 -i a.ppm -o second.ppm
[ -e first.ppm ] && fail "later_options_win: first output written"
cmp -s second.ppm a.ppm || fail "later_options_win: output is not the tile"

# Output failures: nothing on stdout, status 1, no Finished.
expect full_device 1 "$BANNER"$'\nCombining 1 tiles into one image...\nError:   error writing output /dev/full: No space left on device\n\n' -g 4:4 -i a.ppm -o /dev/full
panquilt -g 4:4 -i a.ppm >/dev/full 2>err.txt
status=$?
[ "$status" = 1 ] && grep -q '^Error:   error writing output <stdout>: No space left on device$' err.txt || fail "stdout on a full device: status $status"

cp a.ppm keep.ppm
expect output_is_input 1 "$BANNER"$'\nError:   output file ./a.ppm is also an input file\n\n' -g 4:4 -i a.ppm -o ./a.ppm
cmp -s a.ppm keep.ppm || fail "output_is_input: the input was changed"
panquilt -g 4:4 -i a.ppm >>a.ppm 2>err.txt
status=$?
[ "$status" = 1 ] && grep -qx 'Error:   output file <stdout> is also an input file' err.txt || fail "stdout appended to an input: status $status"
cmp -s a.ppm keep.ppm || fail "stdout appended to an input: the input was changed"
expect output_in_missing_directory 1 "$BANNER"$'\nError:   can\'t open file nodir/out.ppm for writing: No such file or directory\n\n' -g 4:4 -i a.ppm -o nodir/out.ppm

# Warnings before the join (one file named for two tiles), and after a
# complete image: a tile cut short (counted for each -i, also when one file
# is named twice) and inputs the image does not need.
printf 'P5\n4 2\n255\nabcde' >short.pgm
expect warnings 0 "$BANNER"$'Warning: tiles 1 and 2 are the same file, short.pgm\n\nCombining 4 tiles into one image...\n\nWarning: file short.pgm is cut short: 3 missing pixels were written black\nWarning: file short.pgm is cut short: 3 missing pixels were written black\nWarning: 2 of the input files are not used (the image needs 2)\nFinished!\n' -g 4:2:8:2 -i short.pgm -i short.pgm -i c.pgm -i c.pgm -o warned.pgm
[ "$(od -An -c -j 11 -N 12 warned.pgm | tr -d ' \n')" = 'abcdabcde\0\0\0' ] || fail "warnings: image $(od -An -c warned.pgm | head -2)"

# A write failure after progress lines starts its error on a line of its own.
pnm P5 1 200 255 200 tall.pgm
run -g 1:200 -i tall.pgm -o /dev/full
want=$'\r99 percent\nError:   error writing output /dev/full: No space left on device\n\n'
[ "$status" = 1 ] && [ "$(tail -c ${#want} err.txt; echo .)" = "$want." ] ||
    fail "error after progress: $(tail -c 80 err.txt | od -c | tail -3)"

# ---- Inputs named in bulk (operands, -l lists) and quiet runs (-q) ----
# The four 4 x 4 tiles differ, so an input out of its place shows in the image.
run -g 4:4:8:8 -i a.ppm -i b.ppm -i c.pgm -i d.pgm -o bulk-ref.ppm
cp c.pgm ./-c.pgm
printf 'a.ppm\nb.ppm\nc.pgm\nd.pgm\n' >bulk.txt
printf 'b.ppm\nc.pgm\n' >part.txt
# CR LF line ends, empty lines (also one of a CR alone) and no line feed at the end.
printf '\na.ppm\r\n\r\n\nb.ppm\r\nc.pgm\n\n\nd.pgm' >crlf.txt
# Names in a list are taken as written, from the working directory as with -i.
mkdir -p sub && cp bulk.txt sub/up.txt
# Inputs of one name in directories whose names are as long (two nodes'
# tile.ppm): each is opened again from its own directory.
mkdir -p node1 node2 && cp a.ppm node1/tile.ppm && cp b.ppm node2/tile.ppm
# Every operand is an input in its place among the -i options, also after
# "--", where a name may begin with a dash; a list's names stand at its place.
while read -r -a bulk_args; do
    rm -f bulk.ppm
    first=a.ppm && [[ ${bulk_args[*]} == *node1* ]] && first=node1/tile.ppm
    expect "inputs ${bulk_args[*]}" 0 "$BANNER${MIXED/a.ppm/$first}"$'\nCombining 4 tiles into one image...\n\nFinished!\n' "${bulk_args[@]}" </dev/null
    cmp -s bulk.ppm bulk-ref.ppm || fail "inputs ${bulk_args[*]}: wrong image"
done <<'CASES'
-g 4:4:8:8 -o bulk.ppm a.ppm b.ppm c.pgm d.pgm
a.ppm b.ppm c.pgm d.pgm -g 4:4:8:8 -o bulk.ppm
-g 4:4:8:8 -o bulk.ppm -i a.ppm b.ppm c.pgm d.pgm
-g 4:4:8:8 a.ppm -i b.ppm c.pgm -i d.pgm -o bulk.ppm
-g 4:4:8:8 -o bulk.ppm a.ppm b.ppm -- -c.pgm d.pgm
-g 4:4:8:8 -o bulk.ppm -l bulk.txt
-g 4:4:8:8 -o bulk.ppm -l crlf.txt
-g 4:4:8:8 -o bulk.ppm -l sub/up.txt
-g 4:4:8:8 -o bulk.ppm -i a.ppm -l part.txt d.pgm
-g 4:4:8:8 -o bulk.ppm node1/tile.ppm node2/tile.ppm c.pgm d.pgm
CASES
# A list on standard input; read again, it gives nothing more.
expect list_on_stdin 0 "$BANNER$MIXED"$'\nCombining 4 tiles into one image...\n\nFinished!\n' -g 4:4:8:8 -l - -l - -o bulk.ppm <crlf.txt
cmp -s bulk.ppm bulk-ref.ppm || fail "list_on_stdin: wrong image"
run -g 4:4:8:8 a.ppm -l - d.pgm <part.txt
cmp -s out.bin bulk-ref.ppm || fail "list on stdin among operands: wrong image"
# Lists through pipes, as a farm's script may hand them over.
run -g 4:4:8:8 -l <(cat bulk.txt)
[ "$status" = 0 ] && cmp -s out.bin bulk-ref.ppm || fail "list from a pipe: status $status"
run -q -g 4:4:8:8 -l - < <(cat crlf.txt)
[ "$status" = 0 ] && [ "$(cat err.txt)"$'\n' = "$MIXED" ] && cmp -s out.bin bulk-ref.ppm ||
    fail "list on stdin from a pipe: status $status"
# Each input is opened at its place: options after a failing one are not looked at.
expect operand_missing 1 "$BANNER"$'Error:   Cannot open file missing.ppm: No such file or directory.\n\n' -g 4:4 a.ppm missing.ppm -h
expect operand_after_help 0 "$BANNER$USAGE" -g 4:4 -h missing.ppm
expect operand_after_dashes 1 "$BANNER"$'Error:   Cannot open file -q: No such file or directory.\n\n' -g 4:4 a.ppm -- -q -h
# A list's names appear in messages as written: blanks are kept.
printf 'a.ppm\n missing tile.ppm \r\n' >bad-name.txt
expect list_name_as_written 1 "$BANNER"$'Error:   Cannot open file  missing tile.ppm : No such file or directory.\n\n' -g 4:4 -l bad-name.txt
expect list_missing 1 "$BANNER"$'Error:   Cannot open list file no-list.txt.\n\n' -g 4:4 a.ppm -l no-list.txt -h
expect list_after_help 0 "$BANNER$USAGE" -h -l no-list.txt
expect list_is_directory 1 "$BANNER"$'Error:   Cannot read list file sub.\n\n' -g 4:4 -l sub
# A NUL byte: the list is not text, and a name cut at it would open another file.
printf 'a.ppm\0.extra\n' >nul.txt
expect list_with_nul 1 "$BANNER"$'Error:   Cannot read list file nul.txt.\n\n' -g 4:4 -l nul.txt
: >empty.txt
expect list_empty 1 "$BANNER$USAGE"$'  no input files specified\n\n' -g 4:4 -l empty.txt
expect list_on_empty_stdin 1 "$BANNER$USAGE"$'  no input files specified\n\n' -g 4:4 -l - </dev/null

# Uneven row strips (200, 200 and 50 rows of 3 x 450) named in a list, quietly
# to standard output: the image alone, and nothing on standard error.
pnm P6 3 450 255 4050 strips-whole.ppm
strip_header=$(head -n 3 strips-whole.ppm | wc -c)
for strip in 0 1 2; do
    rows=$((strip < 2 ? 200 : 50))
    { printf 'P6\n3 %d\n255\n' "$rows"; tail -c +$((strip_header + 1 + strip * 1800)) strips-whole.ppm | head -c $((rows * 9)); } >"strip $strip.ppm"
    echo "strip $strip.ppm"
done >strips.txt
for quiet_args in "-q -g 3:200:3:450 -l strips.txt" "-g 3:200:3:450 -l strips.txt -q" "-l strips.txt -q -g 3:200:3:450 -q"; do
    # shellcheck disable=SC2086
    expect "quiet strips $quiet_args" 0 "" $quiet_args
    cmp -s out.bin strips-whole.ppm || fail "quiet strips $quiet_args: wrong image"
done
# The same run without -q writes a percent line after rows 0, 1, 4, 5, 8, ...
want="$BANNER"$'\nCombining 3 tiles into one image...\n'
for row in $(seq 0 449); do [ $((row % 4)) -lt 2 ] && want+=$'\r'"$((row * 100 / 450)) percent"; done
expect loud_strips 0 "$want"$'\nFinished!\n' -g 3:200:3:450 -l strips.txt
# The percent lines of 200 rows: 100 * row / 200 rounded down, except the
# rows where the quotient's rounding shows 52 for 53 and 58 for 59.
want="$BANNER"$'\nCombining 1 tiles into one image...\n'
for row in $(seq 0 199); do
    percent=$((row / 2))
    case $row in 106 | 118) percent=$((percent - 1)) ;; esac
    want+=$'\r'"$percent percent"
done
expect percent_lines 0 "$want"$'\nFinished!\n' -g 1:200 -i tall.pgm

# With -q, each warning stands on a line of its own; errors, the -d report
# and the usage text are written as always, and -v still writes the banner.
expect quiet_warnings 0 $'Warning: tiles 1 and 2 are the same file, short.pgm\nWarning: file short.pgm is cut short: 3 missing pixels were written black\nWarning: file short.pgm is cut short: 3 missing pixels were written black\nWarning: 2 of the input files are not used (the image needs 2)\n' -q -g 4:2:8:2 -i short.pgm -i short.pgm -i c.pgm -i c.pgm -o warned.pgm
expect quiet_input_error 1 $'Error:   Cannot open file missing.ppm: No such file or directory.\n\n' -g 4:4 -i missing.ppm -q
expect quiet_list_error 1 $'Error:   Cannot open list file no-list.txt.\n\n' -q -l no-list.txt
expect quiet_geometry_error 1 $'Error:   no tiling geometry given\n\n' -q a.ppm
expect quiet_output_error 1 $'Error:   error writing output /dev/full: No space left on device\n\n' -q -g 1:200 -i tall.pgm -o /dev/full
expect quiet_debug 0 $'\nrunning with settings:\n input file <a.ppm>:\n     - width:4\n     - height:4\n     - colors:255\n     - rgb:1\n     - partial:1\n\n output file <quiet-debug.ppm>:\n     - width:4\n     - height:4\n     - colors:255\n     - rgb:1\n\n' -q -d -g 4:4 a.ppm -o quiet-debug.ppm
cmp -s quiet-debug.ppm a.ppm || fail "quiet_debug: wrong image"
expect quiet_help 0 "$USAGE" -q -h
expect help_then_quiet 0 "$USAGE" -h -q
expect quiet_question_mark 0 "$USAGE" -? -q
expect quiet_no_input 1 "$USAGE"$'  no input files specified\n\n' -q
expect quiet_version 0 "$BANNER" -q -v -i missing.ppm
expect version_then_quiet 0 "$BANNER" -v -q
run -q -z
[ "$status" = 1 ] && [ "$(head -n 1 err.txt)" != "${BANNER%$'\n'}" ] && grep -q 'invalid option' err.txt &&
    tail -c ${#USAGE} err.txt | cmp -s - <(printf '%s' "$USAGE") || fail "quiet rejected option: status $status: $(head -2 err.txt)"
# A "-q" that is the argument of -o is a file name, not the option.
rm -f ./-q
expect output_named_q 0 "$BANNER"$'\nCombining 1 tiles into one image...\n\nFinished!\n' -g 4:4 -o -q a.ppm
cmp -s ./-q a.ppm || fail "output_named_q: no output file -q"
# ---- end of inputs named in bulk and quiet runs ----

# A closed pipe ends the run by SIGPIPE, as in any pipeline.
pnm P6 600 600 255 1080000 big.ppm
"$PANQUILT_BINARY" -g 600:600 -i big.ppm 2>/dev/null | head -c 10 >/dev/null
[ "${PIPESTATUS[0]}" = 141 ] || fail "closed pipe: status ${PIPESTATUS[0]}, expected 141 (SIGPIPE)"
# Into a pipe the kernel copies what it can; the image is the same.
"$PANQUILT_BINARY" -g 600:600 -i big.ppm 2>/dev/null | cat >piped.ppm
cmp -s piped.ppm big.ppm || fail "image through a pipe differs"
# A pipe is grown to take a whole buffer (1 MiB) at a time.
if missing python3; then
    skip "the room of an output pipe" "$absent not installed (Debian: python3-minimal)"
else
    room=$("$PANQUILT_BINARY" -g 600:600 -i big.ppm 2>/dev/null |
        python3 -c 'import fcntl, sys; sys.stdin.buffer.read(); print(fcntl.fcntl(0, 1032))')  # F_GETPIPE_SZ
    [ "$room" -ge 1048576 ] || fail "pipe output: the pipe holds $room bytes"
fi

# The open-file limit: an input, and then the output, that cannot be opened
# for want of descriptors say so, with the limit.
for i in $(seq 1 30); do cp c.pgm "fd$i.pgm"; done
fd_args=()
for i in $(seq 1 30); do fd_args+=(-i "fd$i.pgm"); done
(ulimit -n 20 && exec "$PANQUILT_BINARY" -g 4:4:120:4 "${fd_args[@]}" -o fd-out.pgm) 2>err.txt
grep -qx 'Error:   Cannot open file fd[0-9]*\.pgm: too many open files (limit 20)' err.txt || fail "EMFILE on an input: $(tail -2 err.txt)"
# Found when the first row of tiles is opened, before anything is written.
[ -e fd-out.pgm ] && fail "EMFILE on an input: an output was created"

# Inputs are open only while their row of tiles is written: 3000 tiles of
# 100 rows under a limit of 256 descriptors join exactly, named on the
# command line or in a list.
python3 - <<'PY'
import os
os.makedirs("many", exist_ok=True)
across, down = 100, 30
image = bytearray(across * 2 * down * 2)
with open("many.list", "w") as listing:
    for n in range(across * down):
        raster = bytes((n * 7 + i * 31 + 1) % 256 for i in range(4))
        name = "many/t%04d.pgm" % n
        with open(name, "wb") as tile:
            tile.write(b"P5\n2 2\n255\n" + raster)
        listing.write(name + "\n")
        x, y = n % across * 2, n // across * 2
        for row in range(2):
            at = (y + row) * across * 2 + x
            image[at:at + 2] = raster[row * 2:row * 2 + 2]
with open("many-expected.pgm", "wb") as out:
    out.write(b"P5\n200 60\n255\n" + image)
PY
(ulimit -n 256 && exec "$PANQUILT_BINARY" -q -g 2:2:200:60 -l many.list -o many.pgm) 2>err.txt
cmp -s many.pgm many-expected.pgm || fail "3000 tiles under ulimit -n 256, listed: $(tail -2 err.txt)"
many_args=()
while read -r name; do many_args+=(-i "$name"); done <many.list
(ulimit -n 256 && exec "$PANQUILT_BINARY" -q -g 2:2:200:60 "${many_args[@]}" -o many.pgm) 2>err.txt
cmp -s many.pgm many-expected.pgm || fail "3000 tiles under ulimit -n 256: $(tail -2 err.txt)"

# Inputs are kept open after their header while the process is far below
# its open-file limit (below three quarters of it); the others are opened
# again when their row of tiles comes. One opened again that was replaced
# since its header was read, or is gone, ends the run (the first row is
# large enough to hold the join on the pipe until the reader has done it).
# Under a limit of 40, with descriptors 3 to 28 held, the descriptors from
# 30 on are past the budget: all but the first input are opened again.
pnm P5 4000 1000 255 4000000 big1.pgm
pnm P5 4000 1000 255 4000000 big2.pgm
pnm P5 4000 10 255 40000 low1.pgm
pnm P5 4000 10 255 40000 low2.pgm
cp low2.pgm low2.keep
for change in "replaced|mv low2.new low2.pgm|file low2.pgm changed while the image was joined" \
    "gone|rm low2.pgm|Cannot open file low2.pgm: No such file or directory."; do
    IFS='|' read -r name action message <<<"$change"
    cp low2.keep low2.new
    (ulimit -n 40 && for fd in $(seq 3 28); do eval "exec $fd<c.pgm"; done &&
        exec "$PANQUILT_BINARY" -g 4000:1000:8000:1010 -i big1.pgm -i big2.pgm -i low1.pgm -i low2.pgm) 2>err.txt |
        { head -c 1 >/dev/null; $action; cat >/dev/null; }
    status=${PIPESTATUS[0]}
    [ "$status" = 1 ] || fail "input $name before its row: status $status"
    grep -qx "Error:   $message" err.txt || fail "input $name before its row: $(tail -c 100 err.txt)"
    cp low2.keep low2.pgm
done
# Kept open, an input replaced or removed during the run is read through
# its descriptor, and looked at once its row is read: its link count, and
# so its status-change time, changed, and the run ends with it named.
for action in "mv low2.new low2.pgm" "rm low2.pgm"; do
    pnm P5 4000 10 255 40000 low2.new
    "$PANQUILT_BINARY" -q -g 4000:1000:8000:1010 -i big1.pgm -i big2.pgm -i low1.pgm -i low2.pgm 2>err.txt |
        { head -c 1 >kept.pgm; $action; cat >>kept.pgm; }
    status=${PIPESTATUS[0]}
    [ "$status" = 1 ] && grep -qx "Error:   file low2.pgm changed while the image was joined" err.txt ||
        fail "kept input, $action during the run: status $status: $(tail -c 100 err.txt)"
    cp low2.keep low2.pgm
done
# The budget is exact: under a limit of 40, an input on descriptor 29 is
# kept open and one on descriptor 30 is opened again for its row. With 3 to
# 26 held, low1.pgm gets 29; with 3 to 27 held, 30. Removed during the run,
# one kept open has changed, one opened again is gone.
cp low1.pgm low1.keep
for case in "26|file low1.pgm changed while the image was joined" "27|Cannot open file low1.pgm: No such file or directory."; do
    IFS='|' read -r top message <<<"$case"
    (ulimit -n 40 && for fd in $(seq 3 "$top"); do eval "exec $fd<c.pgm"; done &&
        exec "$PANQUILT_BINARY" -q -g 4000:1000:8000:1010 -i big1.pgm -i big2.pgm -i low1.pgm -i low2.pgm) 2>err.txt |
        { head -c 1 >kept.pgm; rm low1.pgm; cat >>kept.pgm; }
    status=${PIPESTATUS[0]}
    [ "$status" = 1 ] && grep -qx "Error:   $message" err.txt ||
        fail "budget with 3 to $top held: status $status: $(tail -c 100 err.txt)"
    cp low1.keep low1.pgm
done
# Opened again, inputs of one name in other directories are each its own
# file: the directory of the input before, whatever its path begins with,
# is not theirs. (Under a limit of 40, with 3 to 28 held, all but the first
# input are opened again.)
mkdir -p nest/deeper nest/beside
for name in nest/t.pgm nest/deeper/t.pgm nest/beside/t.pgm; do pnm P5 4 4 255 16 "$name"; done
for order in "nest/deeper/t.pgm nest/t.pgm" "nest/t.pgm nest/deeper/t.pgm" "nest/beside/t.pgm nest/deeper/t.pgm"; do
    read -r -a inputs <<<"$order"
    "$PANQUILT_BINARY" -q -g 4:4:12:4 -i c.pgm -i "${inputs[0]}" -i "${inputs[1]}" -o nest-ref.pgm
    (ulimit -n 40 && for fd in $(seq 3 28); do eval "exec $fd<c.pgm"; done &&
        exec "$PANQUILT_BINARY" -q -g 4:4:12:4 -i c.pgm -i "${inputs[0]}" -i "${inputs[1]}" -o nest.pgm) 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s nest.pgm nest-ref.pgm || fail "$order opened again: status $status: $(tail -c 100 err.txt)"
done
# Inputs are closed after their headers; one named for a descriptor of the
# shell stays open, and the shell's other descriptors leave none for the
# output. How many fit depends on the descriptors the shell passes on. (The
# sanitizers' runtime needs descriptors of its own to report the error.)
if grep -q __asan_init "$PANQUILT_BINARY"; then
    echo "note: a sanitizer build; skipped the output that cannot be opened for want of descriptors"
else
    for held in $(seq 19 -1 3); do
        (ulimit -n 20 && for fd in $(seq 3 "$held"); do eval "exec $fd<c.pgm"; done &&
            exec "$PANQUILT_BINARY" -g 4:4 -i /dev/fd/3 -o fd-out.pgm) 2>err.txt
        grep -q "can't open file fd-out.pgm" err.txt && break
    done
    grep -qx "Error:   can't open file fd-out.pgm for writing: too many open files (limit 20)" err.txt ||
        fail "EMFILE on the output: $(tail -2 err.txt)"
    [ -e fd-out.pgm ] && fail "EMFILE on the output: an output was created"
    ls -a | grep -q '^\.panquilt-' && fail "EMFILE on the output: a temporary file was left"
fi

# The output appears whole or not at all: an interrupted or failed run
# leaves the old file as it was, and no temporary file behind.
no_temporary() { # NAME [DIR]
    if ls -a "${2:-.}" | grep -q '^\.panquilt-'; then fail "$1: a temporary file was left"; fi
}
printf 'old image\n' >kept.ppm
chmod 640 kept.ppm
# A sparse grey tile of 1 GiB: writing it takes long enough to be interrupted.
printf 'P5\n32768 32768\n255\n' >sparse.pgm
truncate -s $((19 + 32768 * 32768)) sparse.pgm
for signal in INT TERM HUP; do
    # A background job starts with SIGINT ignored; a user's run does not.
    env --default-signal=INT "$PANQUILT_BINARY" -g 32768:32768 -i sparse.pgm -o kept.ppm 2>signal.txt &
    pid=$!
    # The new file may have no name: the run is under way once it says so.
    for _ in $(seq 100); do grep -q '^Combining' signal.txt && break; sleep 0.02; done
    kill -"$signal" "$pid"
    wait "$pid" 2>/dev/null
    status=$?
    [ "$status" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal: status $status"
    [ "$(cat kept.ppm)" = "old image" ] || fail "SIG$signal: the old output was changed"
    no_temporary "SIG$signal"
done
# A file size limit: with SIGXFSZ ignored, a write error; without, the signal.
(trap '' XFSZ; ulimit -f 100; exec "$PANQUILT_BINARY" -g 600:600 -i big.ppm -o kept.ppm) 2>err.txt
status=$?
[ "$status" = 1 ] && grep -qx 'Error:   error writing output kept.ppm: File too large' err.txt ||
    fail "file size limit: status $status: $(tail -2 err.txt)"
{ (ulimit -f 100; exec "$PANQUILT_BINARY" -g 600:600 -i big.ppm -o kept.ppm 2>/dev/null); status=$?; } 2>/dev/null
[ "$status" = $((128 + $(kill -l XFSZ))) ] || fail "SIGXFSZ: status $status"
[ "$(cat kept.ppm)" = "old image" ] || fail "file size limit: the old output was changed"
no_temporary "file size limit"
# The image's blocks are allocated before it is written: a finished output
# holds no more than its own, and an output written in place that fails
# gives back the blocks beyond its end.
allocated() { echo $(($(stat -c '%b * %B' "$1"))); }
run -g 600:600 -i big.ppm -o prealloc.ppm
[ "$status" = 0 ] && [ "$(allocated prealloc.ppm)" -lt $(($(stat -c %s big.ppm) + 65536)) ] ||
    fail "finished output: $(allocated prealloc.ppm) bytes allocated for $(stat -c %s prealloc.ppm)"
(trap '' XFSZ; ulimit -f 100; exec "$PANQUILT_BINARY" -g 600:600 -i big.ppm >in-place.ppm) 2>err.txt
status=$?
[ "$status" = 1 ] && [ "$(allocated in-place.ppm)" -lt $(($(stat -c %s in-place.ppm) + 65536)) ] ||
    fail "failed output in place: status $status, $(allocated in-place.ppm) bytes allocated for $(stat -c %s in-place.ppm)"
# A successful run keeps the old file's mode; a new file gets 0666 less the umask.
run -g 4:4 -i a.ppm -o kept.ppm
[ "$status" = 0 ] && cmp -s kept.ppm a.ppm && [ "$(stat -c %a kept.ppm)" = 640 ] || fail "replaced output: mode $(stat -c %a kept.ppm)"
(umask 027 && exec "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o fresh.ppm 2>/dev/null)
[ "$(stat -c %a fresh.ppm)" = 640 ] || fail "new output under umask 027: mode $(stat -c %a fresh.ppm)"
no_temporary "successful runs"
# Through a symbolic link the link is kept and its target replaced, also
# when the target does not exist yet; in another directory too.
mkdir -p linked
printf 'old\n' >linked/target.ppm
ln -s linked/target.ppm out-link.ppm
ln -s missing-target.ppm dangling.ppm
run -g 4:4 -i a.ppm -o out-link.ppm
[ -L out-link.ppm ] && cmp -s linked/target.ppm a.ppm || fail "output through a symbolic link"
no_temporary "symbolic link" linked
run -g 4:4 -i a.ppm -o dangling.ppm
[ -L dangling.ppm ] && cmp -s missing-target.ppm a.ppm || fail "output through a dangling symbolic link"
# A file with several links is written in place: every name sees the image.
printf 'old\n' >multi.ppm
ln multi.ppm multi-other.ppm
run -g 4:4 -i a.ppm -o multi.ppm
cmp -s multi-other.ppm a.ppm || fail "output with two links: not written in place"
# Standard output named as a file is written in place.
"$PANQUILT_BINARY" -g 4:4 -i a.ppm -o /dev/stdout >via-stdout.ppm 2>/dev/null
cmp -s via-stdout.ppm a.ppm || fail "-o /dev/stdout"
no_temporary "all outputs"

# As another user: a file in a sticky directory that belongs to someone else
# cannot be renamed over, so it is written in place and keeps its owner; a
# file that is not writable is not replaced.
if [ "$(id -u)" != 0 ]; then
    skip "the checks as another user" "not root"
elif [ ${#runner[@]} -gt 0 ]; then
    by_design "the checks as another user" "these runs go through setpriv"
elif missing setpriv; then
    skip "the checks as another user" "$absent not installed (Debian: util-linux)"
else
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$PANQUILT_BINARY" "$@"; }
    chmod 755 "$WORK"
    mkdir -m 1777 sticky
    cp a.ppm sticky/in.ppm && chmod 644 sticky/in.ppm
    printf 'old\n' >sticky/shared.ppm && chmod 666 sticky/shared.ppm
    as_nobody -g 4:4 -i sticky/in.ppm -o sticky/shared.ppm 2>err.txt
    cmp -s sticky/shared.ppm a.ppm && [ "$(stat -c %u sticky/shared.ppm)" = 0 ] ||
        fail "sticky directory: $(tail -1 err.txt), owner $(stat -c %u sticky/shared.ppm)"
    printf 'old\n' >sticky/locked.ppm && chmod 444 sticky/locked.ppm && chown 65534 sticky/locked.ppm
    as_nobody -g 4:4 -i sticky/in.ppm -o sticky/locked.ppm 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   can't open file sticky/locked.ppm for writing" err.txt &&
        [ "$(cat sticky/locked.ppm)" = old ] || fail "read-only output: status $status, $(tail -1 err.txt)"
    # Region renders whose reader threads the system refuses (one process
    # for the user): the writer reads them all itself, the same image.
    for n in 1 2 3 4; do pnm P6 96 64 255 18432 sticky/r$n.ppm && chmod 644 sticky/r$n.ppm; done
    "$PANQUILT_BINARY" -q -g 48:32:96:64 -i sticky/r1.ppm -i sticky/r2.ppm -i sticky/r3.ppm -i sticky/r4.ppm \
        -o regions-threads.ppm
    # A user of its own for this run, as the limit counts every process of
    # the user: the other tests that run as nobody meanwhile (or another
    # run of this one) would take its one process.
    lone_user=$((60000 + $$ % 5000))
    (ulimit -u 1 && setpriv --reuid=$lone_user --regid=$lone_user --clear-groups "$PANQUILT_BINARY" -q -g 48:32:96:64 \
        -i sticky/r1.ppm -i sticky/r2.ppm -i sticky/r3.ppm -i sticky/r4.ppm -o sticky/regions.ppm) 2>err.txt
    cmp -s sticky/regions.ppm regions-threads.ppm || fail "no reader thread allowed: $(tail -1 err.txt)"
    no_temporary "as another user" sticky
    chmod 700 "$WORK"
fi

# A block device as input and as output, through another device node of the
# same device: refused before anything is written.
if [ ${#runner[@]} -gt 0 ]; then
    by_design "the block device check" "it runs only without a runner"
elif [ "$(id -u)" != 0 ]; then
    skip "the block device check" "not root"
elif missing losetup; then
    skip "the block device check" "$absent not installed (Debian: mount)"
elif cp a.ppm loop.img && truncate -s 1M loop.img && loop=$(losetup -f --show loop.img 2>/dev/null); then
    node=$PWD/loop-node
    if mknod "$node" b "$((0x$(stat -c %t "$loop")))" "$((0x$(stat -c %T "$loop")))" 2>/dev/null; then
        expect block_device_output 1 "$BANNER"$'\nError:   output file '"$node"$' is also an input file\n\n' -g 4:4 -i "$loop" -o "$node"
        cmp -s <(head -c "$(stat -c %s a.ppm)" "$loop") a.ppm || fail "block device output: the device was changed"
    else
        echo "note: cannot make a device node here; skipped the block device check"
    fi
    losetup -d "$loop"
    # A region render on a block device: its length is the device's end,
    # so its rows are read in place, not taken for a strip.
    pnm P6 4 4 255 48 whole.ppm
    { printf 'P6\n4 4\n255\n'; tail -c 48 whole.ppm | head -c 24; head -c 24 /dev/zero; } >render-0.ppm
    { printf 'P6\n4 4\n255\n'; head -c 24 /dev/zero; tail -c 24 whole.ppm; } >render-1.img
    truncate -s 1M render-1.img
    if loop=$(losetup -f --show render-1.img 2>/dev/null); then
        run -q -g 4:2 -i render-0.ppm -i "$loop"
        [ "$status" = 0 ] && cmp -s out.bin whole.ppm || fail "region render on a block device: status $status, $(cat err.txt)"
        losetup -d "$loop"
    fi
    # A device of two sectors cuts a 32 x 16 render short inside its cell:
    # its length tells, so a strict run fails before anything is written.
    pnm P6 32 16 255 1536 tall-render.ppm && cp tall-render.ppm short-render.img
    truncate -s 1024 short-render.img
    if loop=$(losetup -f --show short-render.img 2>/dev/null); then
        expect strict_render_cut_short_on_a_block_device 1 "$BANNER"$'Error:   file '"$loop"$' is cut short: 175 pixels are missing\n\n' \
            -s -g 32:8 -i tall-render.ppm -i "$loop"
        losetup -d "$loop"
    fi
else
    echo "note: no loop device here; skipped the block device check"
fi

# Many tiles under the usual soft limit of open files. valgrind keeps the
# limit of open files to itself, so this check runs only without a runner.
if [ ${#runner[@]} -gt 0 ]; then
    by_design "the 2000 tiles" "valgrind keeps the limit of open files to itself"
elif [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 2100 ]; then
    echo "note: the hard limit of open files is $(ulimit -Hn); skipped the 2000 tiles"
else
mkdir many2000
printf 'P5\n2000 1\n255\n' >expected.pgm
for i in $(seq 0 1999); do
    byte="\\x$(printf %02x $((i % 256)))"
    printf "P5\n1 1\n255\n$byte" >"many2000/$i.pgm"
    printf "$byte" >>expected.pgm
done
args=()
for i in $(seq 0 1999); do args+=(-i "many2000/$i.pgm"); done
(ulimit -Sn 1024 && panquilt -g 1:1:2000:1 "${args[@]}" -o many.pgm 2>err.txt)
status=$?
[ "$status" = 0 ] || fail "2000 tiles under ulimit -Sn 1024: status $status: $(tail -c 200 err.txt)"
cmp -s many.pgm expected.pgm || fail "2000 tiles: wrong image"
fi

# Standard output appended to a file that already has bytes: the image
# follows them whole, over several output buffers.
pnm P6 700 700 255 1470000 large.ppm
run -g 700:700 -i large.ppm -o large-out.ppm
printf 'abc' >appended.bin
panquilt -g 700:700 -i large.ppm >>appended.bin 2>err.txt
status=$?
[ "$status" = 0 ] && cmp -s appended.bin <(printf 'abc'; cat large-out.ppm) && cmp -s large.ppm large-out.ppm ||
    fail "stdout appended to a file"

# A tile cut at every point of its header and of its raster: a header cut
# gets its exact message and creates no output; a raster cut gives black for
# every pixel that is not wholly in the file.
printf 'P6\n4 2\n255\n' >whole.ppm
head -c 24 /dev/urandom >>whole.ppm
header_messages=(
    "Cannot read header of PPM image cut.ppm." "Cannot read header of PPM image cut.ppm."
    $'Error reading from file cut.ppm.\n' $'Error reading from file cut.ppm.\n'
    "Cannot read width and height from PPM image cut.ppm." "Cannot read width and height from PPM image cut.ppm."
    $'Error reading from file cut.ppm.\n' $'Error reading from file cut.ppm.\n')
for cut in $(seq 0 35); do
    head -c "$cut" whole.ppm >cut.ppm
    rm -f cut-out.ppm
    if [ "$cut" -lt 8 ]; then
        expect "header cut at $cut" 1 "$BANNER"$'Error:   '"${header_messages[$cut]}"$'\n' -g 4:2 -i cut.ppm -o cut-out.ppm
        [ -e cut-out.ppm ] && fail "header cut at $cut: output created"
    elif [ "$cut" -lt 11 ]; then
        run -g 4:2 -i cut.ppm -o cut-out.ppm  # the maximum value reads as 2 or 25
        [ "$status" = 0 ] && [ "$(stat -c %s cut-out.ppm)" = $((cut + 1 + 24)) ] || fail "maxval cut at $cut"
    else
        run -g 4:2 -i cut.ppm -o cut-out.ppm
        whole_pixels=$(((cut - 11) / 3 * 3))
        { head -c $((11 + whole_pixels)) whole.ppm; head -c $((24 - whole_pixels)) /dev/zero; } >cut-expected.ppm
        [ "$status" = 0 ] && cmp -s cut-out.ppm cut-expected.ppm || fail "raster cut at $cut"
    fi
done

# Inputs kept because they once broke the tool's kind: each with its message.
cp "$DATA"/*.p?m . || fail "no test data in $DATA"
expect wide_width_not_wrapped 1 "$BANNER"$'Error:   Invalid width or height read from PPM image width-4294967304-read-as-8.pgm.\n' -g 8:8 -i width-4294967304-read-as-8.pgm
expect huge_maxval 1 "$BANNER"$'Error:   Unsupported number of colors (2147483647) in PPM image maxval-beyond-32-bits.pgm.\n' -g 8:8 -i maxval-beyond-32-bits.pgm
# Width and height on lines of their own are read as 640 by 480 (80 x 60 tiles of 8 x 8).
expect size_on_two_lines 1 "$BANNER"$'Error:   4800 input tiles required but only 1 given\n\n' -g 8:8 -i size-split-over-two-lines.ppm
run -g 4:1 -i raster-cut-inside-16-bit-sample.pgm -o sample-cut.pgm
[ "$status" = 0 ] && [ "$(od -An -tx1 -j 13 sample-cut.pgm | tr -d ' ')" = "0102000000000000" ] || fail "raster cut inside a 16-bit sample"

# Geometry beyond 32 bits, and a tile count beyond 32 bits.
expect geometry_beyond_32_bits 1 "$BANNER"$'Error:   invalid tiling geometry 4294967297:4\n\n' -g 4294967297:4 -i a.ppm
expect tile_count_beyond_32_bits 1 "$BANNER"$'Error:   4000000000000000000 input tiles required but only 1 given\n\n' -g 1:1:2000000000:2000000000 -i a.ppm
long_geometry="4:4:8:4$(printf '%01100d' 0)"
expect geometry_longer_than_1024 1 "$BANNER"$'Error:   invalid tiling geometry '"$long_geometry"$'\n\n' -g "$long_geometry" -i a.ppm
long_geometry="4:4:4:4:$(printf ':%.0s' $(seq 1100))99"
expect geometry_tail_ignored 0 "$BANNER"$'\nCombining 1 tiles into one image...\n\nFinished!\n' -g "$long_geometry" -i a.ppm

# Output paths that are an input under another name.
ln -s a.ppm link.ppm
ln a.ppm hard.ppm
for output in a.ppm link.ppm hard.ppm "$PWD/a.ppm"; do
    expect "output $output is an input" 1 "$BANNER"$'\nError:   output file '"$output"$' is also an input file\n\n' -g 4:4 -i a.ppm -o "$output"
    cmp -s a.ppm keep.ppm || fail "output $output: the input was changed"
done

# File names with blanks, percent signs and more than 1024 characters.
odd='tile %s %d %n 100%.ppm'
cp a.ppm "$odd"
expect odd_name 0 "$BANNER"$'\nCombining 1 tiles into one image...\n\nFinished!\n' -g 4:4 -i "$odd" -o "out $odd"
cmp -s "out $odd" a.ppm || fail "odd_name: output differs"
long_dir=$(printf 'd%.0s' $(seq 200))/$(printf 'e%.0s' $(seq 200))/$(printf 'f%.0s' $(seq 200))/$(printf 'g%.0s' $(seq 200))/$(printf 'h%.0s' $(seq 200))
mkdir -p "$long_dir"
cp a.ppm "$long_dir/tile.ppm"
expect long_name 0 "$BANNER"$'\nCombining 1 tiles into one image...\n\nFinished!\n' -g 4:4 -i "$long_dir/tile.ppm" -o "$long_dir/out.ppm"
cmp -s "$long_dir/out.ppm" a.ppm || fail "long_name: output differs"
expect long_missing_name 1 "$BANNER"$'Error:   Cannot open file '"$long_dir/missing.ppm"$': No such file or directory.\n\n' -g 4:4 -i "$long_dir/missing.ppm"

# Read errors of the inputs: a read that fails ends the run with the file's
# name and the reason, status 1; the old output stays as it was and no
# temporary file is left. strace makes every read of one file fail (-P: the
# region renders are read on reader threads, which count their calls apart);
# the kernel copy of a strip fails, and then its bytes are read, which fails
# too. A file cut short by the same ways of reading only warns. (Not under a
# runner: strace would fail the runner's own reads.)
if [ ${#runner[@]} -gt 0 ]; then
    by_design "the read errors" "strace would fail the runner's own reads"
elif missing strace; then
    skip "the read errors" "$absent not installed (Debian: strace)"
elif strace -f -o /dev/null true 2>/dev/null; then
    for n in 1 2 3 4; do pnm P6 64 48 255 9216 cut$n.ppm; done
    pnm P5 64 48 255 3072 cutgrey.pgm
    for n in 1 2 3 4; do pnm P6 128 96 255 36864 region$n.ppm; done
    for n in 1 2 3; do pnm P6 1024 32 255 98304 strip$n.ppm; done
    # name|files whose reads fail|the file named|tiles|pixels it misses when cut short|arguments
    read_error_cases=(
        "tiles cut to size|cut3.ppm|cut3.ppm|4|100|-g 64:48:128:96 -i cut1.ppm -i cut2.ppm -i cut3.ppm -i cut4.ppm"
        "region renders|region3.ppm|region3.ppm|4|36|-g 64:48:128:96 -i region1.ppm -i region2.ppm -i region3.ppm -i region4.ppm"
        "region renders, the first of two failing|region4.ppm region2.ppm|region2.ppm|4|0|-g 64:48:128:96 -i region1.ppm -i region2.ppm -i region3.ppm -i region4.ppm"
        "samples converted|cutgrey.pgm|cutgrey.pgm|4|300|-g 64:48:128:96 -i cut1.ppm -i cut2.ppm -i cutgrey.pgm -i cut4.ppm"
        "strips copied in the kernel|strip1.ppm|strip1.ppm|3|100|-g 1024:32 -i strip1.ppm -i strip2.ppm -i strip3.ppm")
    for entry in "${read_error_cases[@]}"; do
        IFS='|' read -r name failing file tiles missing args <<<"$entry"
        printf 'old image\n' >kept.ppm
        paths=()
        for failed in $failing; do paths+=(-P "$PWD/$failed"); done
        # shellcheck disable=SC2086
        # (LeakSanitizer, in a sanitizer build, cannot work under strace.)
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o /dev/null "${paths[@]}" \
            -e inject=pread64,preadv:error=EIO -e inject=copy_file_range,sendfile:error=EIO \
            "$PANQUILT_BINARY" $args -o kept.ppm 2>err.txt
        status=$?
        want="$BANNER"$'\nCombining '$tiles$' tiles into one image...\nError:   Error reading from file '$file$': Input/output error\n\n'
        [ "$status" = 1 ] || fail "read error, $name: status $status"
        [ "$(cat err.txt; echo .)" = "$want." ] || { fail "read error, $name: stderr differs"; diff <(printf '%s' "$want") err.txt; }
        [ "$(cat kept.ppm)" = "old image" ] || fail "read error, $name: the old output was changed"
        no_temporary "read error, $name"
        [ "$missing" = 0 ] && continue
        rm -f "$file.whole" && cp "$file" "$file.whole"
        truncate -s -300 "$file"
        # shellcheck disable=SC2086
        run $args -o kept.ppm
        [ "$status" = 0 ] && grep -q "^Warning: file $file is cut short: $missing missing pixels were written black$" err.txt ||
            fail "cut short, $name: status $status: $(cat err.txt)"
        mv "$file.whole" "$file"
    done
else
    echo "note: strace cannot trace here; skipped the read errors"
fi

# Tiles larger than 4 GiB, as sparse files: the pixels of their second rows
# lie beyond 4 GiB (5.6 GiB) and beyond 8 GiB (8.4 GiB) and must be read there.
sparse_tile() { # FILE WIDTH COLUMN PIXEL-BYTES-AT-ROW-0 PIXEL-BYTES-AT-ROW-1
    local header="P6
$2 2
65535
"
    printf '%s' "$header" >"$1"
    truncate -s $((${#header} + $2 * 2 * 6)) "$1" || return 1
    printf "$4" | dd of="$1" bs=1 seek=$((${#header} + $3 * 6)) conv=notrunc status=none
    printf "$5" | dd of="$1" bs=1 seek=$((${#header} + ($2 + $3) * 6)) conv=notrunc status=none
}
if sparse_tile big1.ppm 1000000000 0 '\x01\x02\x03\x04\x05\x06' '\x11\x12\x13\x14\x15\x16' &&
    sparse_tile big2.ppm 1500000000 1 '\x21\x22\x23\x24\x25\x26' '\x31\x32\x33\x34\x35\x36'; then
    run -g 1:2:2:2 -i big1.ppm -i big2.ppm -o big.ppm
    [ "$status" = 0 ] || fail "sparse tiles: status $status"
    # big2 is partial (it covers the 2 x 2 image), so its column is 1.
    [ "$(od -An -tx1 -j 13 big.ppm | tr -d ' \n')" = "010203040506212223242526111213141516313233343536" ] ||
        fail "sparse tiles beyond 4 GiB: $(od -An -tx1 -j 13 big.ppm | tr -d ' \n')"
    rm -f big1.ppm big2.ppm
else
    echo "note: sparse files not supported here; skipped the tiles beyond 4 GiB"
fi

# --- Header reader: inputs that cannot be read by position ---
# A FIFO whose writer never stops sending comment lines is refused before its
# header is read; reading the header first would never end. The shell holds
# a reader of its own, so the writer is under way before panquilt opens the
# FIFO, and is ended by its id afterwards.
mkfifo endless.ppm
{ printf 'P6\n'; while printf '# comment\n'; do :; done; } >endless.ppm 2>/dev/null &
writer=$!
exec 4<endless.ppm
timeout 30 "${runner[@]}" "$PANQUILT_BINARY" -g 1:1 -i endless.ppm >out.bin 2>err.txt
status=$?
kill "$writer" 2>/dev/null
exec 4<&-
wait "$writer" 2>/dev/null
[ "$status" = 1 ] && [ "$(cat err.txt; echo .)" = "$BANNER"$'Error:   Cannot seek in file endless.ppm.\n\n.' ] ||
    fail "endless FIFO: status $status (124 is the timeout), $(tail -c 200 err.txt)"
# A header on one line, as small scripts write it, joins whole.
{ printf 'P6 2 1 255 '; printf '\x01\x02\x03\x04\x05\x06'; } >one-line.ppm
run -g 2:1 -i one-line.ppm -o one-line-out.ppm
[ "$status" = 0 ] && cmp -s one-line-out.ppm <(printf 'P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06') ||
    fail "one-line header: status $status, $(od -An -c one-line-out.ppm | head -2)"
# The type comes first: a PAM file is named as such, not as a bad header.
printf 'P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\nabc' >pam.pam
expect pam_type 1 "$BANNER"$'Error:   File pam.pam is not in PPM format (type 55).\n' -g 1:1 -i pam.pam
# ---- Lists in -g: uneven column widths and row heights ----
# 2 x 2 tiles cut at uneven borders (columns 2 and 3 wide, rows 1 and 2
# high), joined with lists, totals left out and given; the -d report, which
# has the same form as for any geometry; and the lists' failures.
printf 'P5\n2 1\n255\nab' >l0.pgm
printf 'P5\n3 1\n255\ncde' >l1.pgm
printf 'P5\n2 2\n255\nfghi' >l2.pgm
printf 'P5\n3 2\n255\njklmno' >l3.pgm
for geometry in 2,3:1,2 2,3:1,2:5:3 2,3:1,2:0:0; do
    run -g "$geometry" -i l0.pgm -i l1.pgm -i l2.pgm -i l3.pgm
    [ "$status" = 0 ] && [ "$(cat out.bin)" = $'P5\n5 3\n255\nabcdefgjklhimno' ] || fail "lists $geometry: $(cat out.bin)"
done
report=$'\nrunning with settings:\n'
for shape in l0.pgm:2:1 l1.pgm:3:1 l2.pgm:2:2 l3.pgm:3:2; do
    IFS=: read -r name width height <<<"$shape"
    report+=" input file <$name>:"$'\n'"     - width:$width"$'\n'"     - height:$height"$'\n     - colors:255\n     - rgb:0\n     - partial:0\n'
done
report+=$'\n output file <lists.pgm>:\n     - width:5\n     - height:3\n     - colors:255\n     - rgb:0\n\n'
expect lists_report 0 "$BANNER$report"$'\nCombining 4 tiles into one image...\n\nFinished!\n' \
    -d -g 2,3:1,2 -i l0.pgm -i l1.pgm -i l2.pgm -i l3.pgm -o lists.pgm
for geometry in 2,,3:1,2 2,3:1,2:6:3 2,3:1,2:5:4 2,3:+1,2 2,3:1,2x 0,3:1,2 2,3:1,2147483647; do
    expect "list geometry $geometry" 1 "$BANNER"$'Error:   invalid tiling geometry '"$geometry"$'\n\n' \
        -g "$geometry" -i l0.pgm -i l1.pgm -i l2.pgm -i l3.pgm
done
expect list_tile_not_covering_its_cell 1 "$BANNER"$'Error:   image file l0.pgm is smaller than the given tile size (2x1, tile 3 is 2x2)\n\n' \
    -g 2,3:1,2 -i l2.pgm -i l1.pgm -i l0.pgm -i l3.pgm
expect list_too_few_tiles 1 "$BANNER"$'Error:   4 input tiles required but only 3 given\n\n' \
    -g 2,3:1,2 -i l0.pgm -i l1.pgm -i l2.pgm

# ---- A render farm: -n, -p, -s, "-", misplaced and cut-short renders ----
# A 13 x 7 colour picture of 16-bit samples that are never zero, split 4 x 3
# by -n (columns 3, 3, 3, 4 wide, rows 2, 2, 3 high); for each cell of the
# plan that -p prints, its region render (the whole picture, black outside
# the cell) and its piece cut to size, made from that plan.
cat >farm.py <<'PYTHON'
import random, sys
width, height, maxval, plan, prefix = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
random.seed(22)
size = 6 if maxval > 255 else 3
whole = bytes(random.randint(1, 255) for _ in range(width * height * size))
header = b"P6\n%d %d\n%d\n" % (width, height, maxval)
open(prefix + "whole.ppm", "wb").write(header + whole)
for line in open(plan):
    tile, column, row, left, top, cell_width, cell_height = map(int, line.split())
    render, piece = bytearray(len(whole)), bytearray()
    for y in range(top, top + cell_height):
        start = (y * width + left) * size
        render[start:start + cell_width * size] = whole[start:start + cell_width * size]
        piece += whole[start:start + cell_width * size]
    open("%srender-%d.ppm" % (prefix, tile), "wb").write(header + render)
    open("%spiece-%d.ppm" % (prefix, tile), "wb").write(b"P6\n%d %d\n%d\n" % (cell_width, cell_height, maxval) + piece)
PYTHON
farm_plan=$'1 1 1 0 0 3 2\n2 2 1 3 0 3 2\n3 3 1 6 0 3 2\n4 4 1 9 0 4 2\n5 1 2 0 2 3 2\n6 2 2 3 2 3 2\n7 3 2 6 2 3 2\n8 4 2 9 2 4 2\n9 1 3 0 4 3 3\n10 2 3 3 4 3 3\n11 3 3 6 4 3 3\n12 4 3 9 4 4 3\n'
expect plan 0 "" -q -n 4:3:13:7 -p
[ "$(cat out.bin; echo .)" = "$farm_plan." ] || fail "plan: $(head -3 out.bin)"
cp out.bin farm-plan.txt
python3 farm.py 13 7 65535 farm-plan.txt farm- && python3 farm.py 13 7 255 farm-plan.txt farm8- || fail "farm fixtures"
farm_header=$(head -n 3 farm-render-1.ppm | wc -c)
renders=() pieces=()
for t in $(seq 12); do renders+=(farm-render-$t.ppm) pieces+=(farm-piece-$t.ppm); done

# The plan: the banner as always; no input needed, none checked, no report,
# no image; the size from the totals, the lists or the first input.
expect plan_with_banner 0 "$BANNER" -n 4:3:13:7 -p
expect plan_ignores_the_join_options 0 "$BANNER" -p -d -s -n 4:3:13:7 -o plan-out.ppm -i a.ppm -i c.pgm
[ "$(cat out.bin; echo .)" = "$farm_plan." ] || fail "plan_ignores_the_join_options: $(head -3 out.bin)"
[ -e plan-out.ppm ] && fail "plan_ignores_the_join_options: an image was written"
expect plan_of_lists 0 "" -q -p -g 2,3:1,2
[ "$(cat out.bin)" = $'1 1 1 0 0 2 1\n2 2 1 2 0 3 1\n3 1 2 0 1 2 2\n4 2 2 2 1 3 2' ] || fail "plan_of_lists: $(cat out.bin)"
expect plan_size_from_the_first_input 0 "" -q -p -g 3:3 a.ppm
[ "$(cat out.bin)" = $'1 1 1 0 0 3 3\n2 2 1 3 0 1 3\n3 1 2 0 3 3 1\n4 2 2 3 3 1 1' ] || fail "plan_size_from_the_first_input: $(cat out.bin)"
expect plan_without_size 1 "$BANNER"$'Error:   the plan needs the size of the whole image\n\n' -p -g 3:3
expect plan_without_height 1 "$BANNER"$'Error:   the plan needs the size of the whole image\n\n' -p -g 2,3:3
expect plan_without_geometry 1 "$BANNER"$'Error:   no tiling geometry given\n\n' -p
expect plan_of_counts_without_totals 1 "$BANNER"$'Error:   invalid tiling geometry 4:3\n\n' -p -n 4:3
expect plan_reads_headers 1 "$BANNER"$'Error:   Cannot open file missing.ppm: No such file or directory.\n\n' -p -n 4:3:13:7 -i missing.ppm
panquilt -q -p -n 4:3:13:7 >/dev/full 2>err.txt
status=$?
[ "$status" = 1 ] && [ "$(cat err.txt)" = 'Error:   error writing output <stdout>: No space left on device' ] ||
    fail "plan into a full device: status $status, $(cat err.txt)"
panquilt -q -p -n 4:3:13:7 >&- 2>err.txt
status=$?
[ "$status" = 1 ] && [ "$(cat err.txt)" = 'Error:   error writing output <stdout>: Bad file descriptor' ] ||
    fail "plan into a closed standard output: status $status, $(cat err.txt)"
"$PANQUILT_BINARY" -q -p -n 2000:2000:2000:2000 | head -n 1 >plan-head.txt
[ "${PIPESTATUS[0]}" = 141 ] && [ "$(cat plan-head.txt)" = "1 1 1 0 0 1 1" ] ||
    fail "plan into a closed pipe: status ${PIPESTATUS[0]}"

# Joins of the plan's cells: region renders, pieces cut to size, or both,
# with -n and with -g and the lists of its sizes, strict or not.
for args in "-n 4:3:13:7" "-s -n 4:3:13:7" "-s -g 3,3,3,4:2,2,3" "-s -g 3,3,3,4:2,2,3:13:7"; do
    # shellcheck disable=SC2086
    expect "farm renders $args" 0 "" -q $args "${renders[@]}"
    cmp -s out.bin farm-whole.ppm || fail "farm renders $args: not the whole picture"
    # shellcheck disable=SC2086
    expect "farm pieces $args" 0 "" -q $args "${pieces[@]}"
    cmp -s out.bin farm-whole.ppm || fail "farm pieces $args: not the whole picture"
done
expect farm_mixed_strict 0 "" -q -s -n 4:3:13:7 "${renders[@]:0:5}" "${pieces[@]:5:7}"
cmp -s out.bin farm-whole.ppm || fail "farm_mixed_strict: not the whole picture"
expect counts_after_geometry 0 "" -q -g 1:1:13:7 -n 4:3:13:7 "${pieces[@]}"
expect geometry_after_counts 1 $'Error:   91 input tiles required but only 12 given\n\n' -q -n 4:3:13:7 -g 1:1:13:7 "${pieces[@]}"
expect counts_invalid 1 "$BANNER"$'Error:   invalid tiling geometry 4:3:13\n\n' -n 4:3:13 "${pieces[@]}"
expect counts_more_columns_than_pixels 1 "$BANNER"$'Error:   invalid tiling geometry 14:3:13:7\n\n' -n 14:3:13:7 "${pieces[@]}"

# Each mistake of a farm fails a strict run with status 1 and one error,
# and leaves the old output as it was: strict_fails NAME ERROR ARGS...
strict_fails() {
    local name=$1 want=$2
    shift 2
    printf 'old image\n' >kept.ppm
    expect "strict: $name" 1 $'Error:   '"$want"$'\n\n' -q -s "$@" -o kept.ppm
    cmp -s kept.ppm <(printf 'old image\n') || fail "strict: $name: the old output was changed"
    no_temporary "strict: $name"
}
# What a strict run refuses before the join, a run that is not strict names
# in a warning of the same words, before "Combining", with status 0 and the
# image joined: warned_and_refused NAME TEXT ARGS...
warned_and_refused() {
    local name=$1 text=$2
    shift 2
    strict_fails "$name" "$text" "$@"
    expect "warned: $name" 0 "$BANNER"$'Warning: '"$text"$'\n\nCombining 12 tiles into one image...\n\nFinished!\n' "$@" -o warned.ppm
    run -q "$@" -o warned.ppm
    [ "$status" = 0 ] && [ "$(cat err.txt)" = "Warning: $text" ] || fail "warned, quiet: $name: status $status, $(cat err.txt)"
}
cp farm-piece-4.ppm wide-piece.ppm
wide=("${pieces[@]}") && wide[0]=wide-piece.ppm
warned_and_refused "a piece one column too wide" "file wide-piece.ppm is 4x2: tile 1 is 3x2 and the image 13x7" -n 4:3:13:7 "${wide[@]}"
mixed=("${pieces[@]}") && mixed[6]=farm8-piece-7.ppm
warned_and_refused "an 8-bit piece among 16-bit ones" \
    "file farm8-piece-7.ppm is PPM with maxval 255, but file farm-piece-1.ppm is PPM with maxval 65535" -n 4:3:13:7 "${mixed[@]}"
# A render at another resolution than the picture's, as a node set up wrong.
{ printf 'P6\n12 6\n65535\n'; head -c $((12 * 6 * 6)) /dev/urandom; } >low-res-render.ppm
low_res=("${renders[@]}") && low_res[4]=low-res-render.ppm
warned_and_refused "a render at the wrong resolution" \
    "file low-res-render.ppm is 12x6: tile 5 is 3x2 and the image 13x7" -n 4:3:13:7 "${low_res[@]}"
# One file named for two tiles, here by a second name: the earlier tile named.
ln -f farm-piece-2.ppm second-name.ppm
twice=("${pieces[@]}") && twice[2]=second-name.ppm
warned_and_refused "one file under two names" "tiles 2 and 3 are the same file, farm-piece-2.ppm" -n 4:3:13:7 "${twice[@]}"
# Grey among colour of one maximum value is meant: no warning.
python3 -c 'import sys; sys.stdout.buffer.write(b"P5\n3 2\n65535\n" + bytes(range(1, 13)))' >grey-piece.pgm
grey=("${pieces[@]}") && grey[1]=grey-piece.pgm
run -q -n 4:3:13:7 "${grey[@]}" -o warned.ppm
[ "$status" = 0 ] && [ ! -s err.txt ] || fail "grey among colour: status $status, $(cat err.txt)"
# Under -s, a file named twice comes after every size and type, and before
# the unused inputs.
twice_wide=("${twice[@]}") && twice_wide[4]=wide-piece.ppm
strict_fails "one file twice and a wrong size" "file wide-piece.ppm is 4x2: tile 5 is 3x2 and the image 13x7" \
    -n 4:3:13:7 "${twice_wide[@]}"
strict_fails "one file twice and an unused input" "tiles 2 and 3 are the same file, farm-piece-2.ppm" \
    -n 4:3:13:7 "${twice[@]}" a.ppm
strict_fails "an unused input" "1 of the input files are not used (the image needs 12)" -n 4:3:13:7 "${pieces[@]}" farm-piece-1.ppm
cp farm-piece-10.ppm short-piece.ppm && truncate -s -12 short-piece.ppm
short=("${pieces[@]}") && short[9]=short-piece.ppm
strict_fails "a piece cut short" "file short-piece.ppm is cut short: 2 pixels are missing" -n 4:3:13:7 "${short[@]}"
# A render cut below its cell's first row holds more rows than its tile
# row: in place, its cell's rows behind the end are missing.
head -c $((farm_header + 6 * 13 * 6)) farm-render-11.ppm >short-render.ppm
short=("${renders[@]}") && short[10]=short-render.ppm
strict_fails "a render cut short" "file short-render.ppm is cut short: 3 pixels are missing" -n 4:3:13:7 "${short[@]}"
run -q -n 4:3:13:7 "${short[@]}"
[ "$status" = 0 ] && [ "$(cat err.txt)" = "Warning: file short-render.ppm is cut short: 3 missing pixels were written black" ] ||
    fail "a render cut short, not strict: status $status, $(cat err.txt)"
# The strict checks come after the layout's errors and the -d report, and
# before the output's own checks.
expect strict_after_layout_errors 1 $'Error:   12 input tiles required but only 11 given\n\n' -q -s -n 4:3:13:7 "${wide[@]:0:11}"
run -s -d -n 4:3:13:7 "${pieces[@]}" a.ppm -o farm-piece-1.ppm
[ "$status" = 1 ] && grep -q '^running with settings:$' err.txt &&
    [ "$(tail -n 2 err.txt)" = "$(printf 'Error:   1 of the input files are not used (the image needs 12)\n\n')" ] ||
    fail "strict after the report and before the output's checks: status $status, $(tail -n 3 err.txt)"

# Region renders named in plain ls order (tile-1, tile-10, tile-11, tile-12,
# tile-2, ...), and a render for a lower row cut at its tile row's height:
# found while writing.
mapfile -t ls_order < <(LC_ALL=C ls farm-render-*.ppm)
cut_at_row=("${renders[@]}")
head -c $((farm_header + 2 * 13 * 6)) farm-render-5.ppm >cut-at-row.ppm && cut_at_row[4]=cut-at-row.ppm
strict_fails "renders in ls order" \
    "file farm-render-10.ppm holds nothing in its cell: its render lies in the cell at column 2, row 3" -n 4:3:13:7 "${ls_order[@]}"
run -q -n 4:3:13:7 "${ls_order[@]}"
[ "$status" = 0 ] && [ "$(head -n 1 err.txt)" = "Warning: file farm-render-10.ppm holds nothing in its cell: its render lies in the cell at column 2, row 3" ] &&
    [ "$(grep -c 'holds nothing in its cell' err.txt)" = 11 ] && [ "$(grep -c Warning err.txt)" = 11 ] ||
    fail "renders in ls order, not strict: status $status, $(head -n 2 err.txt)"
strict_fails "a render cut at its row's height" "file cut-at-row.ppm is cut short: 6 pixels are missing" -n 4:3:13:7 "${cut_at_row[@]}"
run -q -n 4:3:13:7 "${cut_at_row[@]}"
[ "$status" = 0 ] && [ "$(cat err.txt)" = "Warning: file cut-at-row.ppm is cut short: 6 missing pixels were written black" ] ||
    fail "a render cut at its row's height, not strict: status $status, $(cat err.txt)"
# Into standard output the run fails alike.
panquilt -q -s -n 4:3:13:7 "${ls_order[@]}" >in-place.ppm 2>err.txt
[ $? = 1 ] && grep -q '^Error:   file farm-render-10.ppm holds nothing' err.txt ||
    fail "renders in ls order into standard output: $(cat err.txt)"
# No false alarm: a render that is black all over.
python3 -c 'import sys; sys.stdout.buffer.write(b"P6\n13 7\n65535\n" + bytes(13 * 7 * 6))' >black.ppm
black=("${renders[@]}") && black[5]=black.ppm
run -q -n 4:3:13:7 "${black[@]}"
[ "$status" = 0 ] && [ ! -s err.txt ] || fail "a black render: status $status, $(cat err.txt)"

# The reading plans of 1, 2 and 4 cores (the calling thread alone, one
# reader, three): the same image and the same messages, of whole renders,
# renders cut short, cut at their row's height, and misplaced ones.
if missing taskset; then
    skip "region renders on 1, 2 and 4 cores" "$absent not installed (Debian: util-linux)"
else
    for case in "whole|${renders[*]}" "short|${short[*]}" "cut|${cut_at_row[*]}" "misplaced|${ls_order[*]}"; do
        IFS='|' read -r name files <<<"$case"
        read -r -a files <<<"$files"
        for cores in 0 0,1 0-3; do
            taskset -c "$cores" "$PANQUILT_BINARY" -q -n 4:3:13:7 "${files[@]}" -o plan-$cores.ppm 2>plan-err-$cores.txt
            echo "status $?" >>plan-err-$cores.txt
            if [ "$cores" != 0 ]; then
                cmp -s plan-0.ppm plan-$cores.ppm || fail "$name renders on cores $cores: another image than on one core"
                cmp -s plan-err-0.txt plan-err-$cores.txt || fail "$name renders on cores $cores: $(cat plan-err-$cores.txt)"
            fi
        done
    done
fi

# "-" is a standard stream: -o - standard output (and <stdout> in the -d
# report); -i - and the operand - standard input, read from its start as a
# file; in a list, a line "-" names a file called "-".
rm -f ./-
expect output_dash 0 "" -q -g 4:4 -i a.ppm -o first.ppm -o -
cmp -s out.bin a.ppm && [ ! -e ./- ] || fail "output_dash: not on standard output"
run -q -d -g 4:4 -i a.ppm -o -
grep -qx ' output file <stdout>:' err.txt || fail "output_dash: the report says $(grep 'output file' err.txt)"
for args in "-i -" "-" "-- -"; do
    # shellcheck disable=SC2086
    { head -c 5 >/dev/null; panquilt -q -g 4:4 $args >out.bin 2>err.txt; } <a.ppm
    [ $? = 0 ] && cmp -s out.bin a.ppm || fail "standard input as $args: $(cat err.txt)"
done
panquilt -q -g 4:4 -i - < <(cat a.ppm) >out.bin 2>err.txt
[ $? = 1 ] && [ "$(cat err.txt)" = 'Error:   Cannot seek in file -.' ] || fail "a pipe as standard input: $(cat err.txt)"
printf -- '-\n' >dash.txt
expect list_line_dash_missing 1 $'Error:   Cannot open file -: No such file or directory.\n\n' -q -g 4:4 -l dash.txt <a.ppm
cp b.ppm ./-
run -q -g 4:4 -l dash.txt <a.ppm
[ "$status" = 0 ] && cmp -s out.bin b.ppm || fail "a list line - names a file called -"
rm -f ./-

finish "all command-line checks passed"
