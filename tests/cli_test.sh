#!/bin/bash
# End-to-end runs of the real binary: exact standard error, exit status and
# standard output for the option handling, the fatal exit and whole joins.
# Usage: cli_test.sh path/to/panquilt
set -u
PANQUILT=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failures=0

BANNER=$'Panoret Tile 0.1 alpha\n'
USAGE=$'\ncombines partial renders from POV-Ray into a large image \n\nUsage: \n  panquilt \\\n    -g tile_width:tile_height[:total_width:total_height] \\\n    -i input_file ... [-o <output_file>] [OPTIONS]\n\n  input_file has to be in binary ppm or pgm format,\n  if total_width and total_height are omitted they are\n  determined form the input files\n  if output_file is not specified output is written to stdout\n\nOptions:\n  -d : write additional debug output\n  -v : only print version and exit\n  -h : print this usage info and exit\n\nDISCLAIMER:\n  This program comes without any warranty, especially\n  do not rely on it for security sensitive applications.\n\n'

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run ARGS...: runs panquilt, leaving status, stderr and stdout in
# $status, err.txt and out.bin.
run() {
    "$PANQUILT" "$@" >out.bin 2>err.txt
    status=$?
}

# expect NAME STATUS STDERR ARGS...: exact stderr and status, and empty
# stdout whenever the run fails.
expect() {
    local name=$1 want_status=$2 want_err=$3
    shift 3
    run "$@"
    [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status"
    [ "$(cat err.txt; echo .)" = "$want_err." ] || {
        fail "$name: stderr differs"
        diff <(printf '%s' "$want_err") err.txt | head -20
    }
    if [ "$want_status" != 0 ] && [ -s out.bin ]; then fail "$name: wrote to stdout on failure"; fi
}

# A binary PNM: pnm MAGIC WIDTH HEIGHT MAXVAL RASTER-BYTES FILE (bytes from a counter).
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
expect input_then_help 0 "$BANNER$USAGE" -i a.ppm -h
expect missing_input_then_help 1 "$BANNER"$'Error:   Cannot open file missing.ppm.\n\n' -i missing.ppm -h
expect inputs_without_geometry 1 "$BANNER"$'Error:   Error: no tiling geometry given\n\n' -i a.ppm
printf 'P3\n1 1\n255\n0 0 0\n' >plain.ppm
expect bad_header_named 1 "$BANNER"$'Error:   File plain.ppm is not in PPM format (type 51).\n' -i a.ppm -i plain.ppm -h
expect directory_input 1 "$BANNER"$'Error:   Cannot open file ..\n\n' -i .

# Rejected options: the parser's own diagnostic, the usage text, status 1.
for args in "-q" "-i" "-g" "-o" "-d -x -i a.ppm"; do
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
expect join_to_stdout 0 "$BANNER"$'\nCombining 4 tiles into one image...\n\nFinished!\n' -g 4:4:8:8 -i a.ppm -i b.ppm -i c.pgm -i d.pgm
[ "$(head -c 13 out.bin)" = $'P6\n8 8\n65535' ] || fail "join_to_stdout: header"
[ "$(stat -c %s out.bin)" = $((13 + 8 * 8 * 6)) ] || fail "join_to_stdout: size $(stat -c %s out.bin)"

# The last -g and the last -o win.
expect later_options_win 0 "$BANNER"$'\nCombining 1 tiles into one image...\n\nFinished!\n' -g 10:10 -o first.ppm -g 4:4 -i a.ppm -o second.ppm
[ -e first.ppm ] && fail "later_options_win: first output written"
cmp -s second.ppm a.ppm || fail "later_options_win: output is not the tile"

# Output failures: nothing on stdout, status 1, no Finished.
expect full_device 1 "$BANNER"$'\nCombining 1 tiles into one image...\nError:   error writing output /dev/full: No space left on device\n\n' -g 4:4 -i a.ppm -o /dev/full
"$PANQUILT" -g 4:4 -i a.ppm >/dev/full 2>err.txt
status=$?
[ "$status" = 1 ] && grep -q '^Error:   error writing output <stdout>: No space left on device$' err.txt || fail "stdout on a full device: status $status"

cp a.ppm keep.ppm
expect output_is_input 1 "$BANNER"$'\nError:   output file ./a.ppm is also an input file\n\n' -g 4:4 -i a.ppm -o ./a.ppm
cmp -s a.ppm keep.ppm || fail "output_is_input: the input was changed"
expect output_in_missing_directory 1 "$BANNER"$'\nError:   can\'t open file nodir/out.ppm for writing\n\n' -g 4:4 -i a.ppm -o nodir/out.ppm

# Many tiles under the usual soft limit of open files.
mkdir many
printf 'P5\n2000 1\n255\n' >expected.pgm
for i in $(seq 0 1999); do
    byte="\\x$(printf %02x $((i % 256)))"
    printf "P5\n1 1\n255\n$byte" >"many/$i.pgm"
    printf "$byte" >>expected.pgm
done
args=()
for i in $(seq 0 1999); do args+=(-i "many/$i.pgm"); done
(ulimit -Sn 1024 && "$PANQUILT" -g 1:1:2000:1 "${args[@]}" -o many.pgm 2>err.txt)
status=$?
[ "$status" = 0 ] || fail "2000 tiles under ulimit -Sn 1024: status $status: $(tail -c 200 err.txt)"
cmp -s many.pgm expected.pgm || fail "2000 tiles: wrong image"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all command-line checks passed"
