#!/bin/bash
# SPDX-License-Identifier: MIT
# End-to-end runs of the real binary about the output: that nothing the user
# owns is lost on any fault. Replaced files appear whole or not at all, and
# keep their owner, attributes and ACL; files written in place are cut to the
# image; descriptors are written from where they stand; closed standard
# descriptors are never written into.
# Usage: output_test.sh path/to/panquilt
# With RUNNER set (e.g. "valgrind -q --error-exitcode=99"), the runs that
# need no signal, tracer or other user go through it. Several parts need
# root; without it they are skipped and so is the test (status 77), once
# the others have run.
set -u
read -r -a runner <<<"${RUNNER:-}"
PANQUILT_BINARY=$(realpath "$1")
source "$(dirname "$(realpath "$0")")/report.sh"
panquilt() { "${runner[@]}" "$PANQUILT_BINARY" "$@"; }
WORK=$(mktemp -d)
mounted=()
restore_protected=
cleanup() {
    [ -n "$restore_protected" ] && sysctl -qw fs.protected_regular="$restore_protected"
    for point in "${mounted[@]}"; do umount "$point"; done
    rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
note() { echo "note: $*"; }
as_root=false
[ "$(id -u)" = 0 ] && as_root=true
plain=false  # no runner: the binary's own process can be signalled and traced
[ ${#runner[@]} -eq 0 ] && plain=true

# A binary PNM: pnm MAGIC WIDTH HEIGHT MAXVAL RASTER-BYTES FILE (random raster bytes).
pnm() {
    printf '%s\n%s %s\n%s\n' "$1" "$2" "$3" "$4" >"$6"
    head -c "$5" /dev/urandom >>"$6"
}
pnm P6 4 4 255 48 a.ppm
# A tile as wide as the image, over 64 KiB: its band is copied inside the kernel.
pnm P6 600 600 255 1080000 band.ppm
# A sparse grey tile of 1 GiB: writing it takes long enough to be interrupted.
printf 'P5\n32768 32768\n255\n' >sparse.pgm
truncate -s $((19 + 32768 * 32768)) sparse.pgm
hidden() { ls -A "${1:-.}" | grep '^\.panquilt-'; }
no_hidden() { # NAME [DIR]: and removes what was left, for the next check
    local left
    left=$(hidden "${2:-.}" | tr '\n' ' ')
    [ -z "$left" ] || fail "$1: a temporary file was left: $left"
    for name in $left; do rm -f "${2:-.}/$name"; done
}
allocated() { echo $(($(stat -c '%b * %B' "$1"))); }

# started ERR-FILE: waits until the run writing ERR-FILE is under way.
started() {
    for _ in $(seq 200); do grep -q '^Combining' "$1" 2>/dev/null && return 0; sleep 0.02; done
    return 1
}

# Outputs that are descriptors of the run are written from where they
# stand, whatever the name that leads there: ">>" appends. (Descriptor 10
# is open on the file too, and is the output in the last row.)
ln -s /dev/stdout to-stdout
for output in /dev/stdout /dev/fd/1 /proc/self/fd/1 to-stdout /dev/fd/10; do
    printf 'kept' >appended.ppm
    panquilt -g 4:4 -i a.ppm -o "$output" >>appended.ppm 10>>appended.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s appended.ppm <(printf 'kept'; cat a.ppm) ||
        fail "-o $output >>: status $status, $(stat -c %s appended.ppm) bytes: $(tail -1 err.txt)"
done
# Through "1<>" the image overwrites from the start and the rest stays.
head -c 100 /dev/zero | tr '\0' x >overwritten.ppm
panquilt -g 4:4 -i a.ppm -o /dev/fd/1 1<>overwritten.ppm 2>/dev/null
cmp -s overwritten.ppm <(cat a.ppm; head -c $((100 - $(stat -c %s a.ppm))) /dev/zero | tr '\0' x) ||
    fail "-o /dev/fd/1 1<>: $(stat -c %s overwritten.ppm) bytes"
no_hidden "descriptors"
# A descriptor of another process (the shell's) is an open file to open
# again: written in place from its start and cut to the image.
printf 'kept kept kept kept kept kept kept kept kept kept kept kept kept kept' >other-process.ppm
exec 7>>other-process.ppm
panquilt -g 4:4 -i a.ppm -o /proc/$$/fd/7 2>err.txt
status=$?
exec 7>&-
[ "$status" = 0 ] && cmp -s other-process.ppm a.ppm ||
    fail "-o /proc/\$\$/fd/7: status $status, $(stat -c %s other-process.ppm) bytes, $(tail -2 err.txt | head -1)"

# Closed standard descriptors: no file of the run takes their numbers, so
# no message goes into the image; an image for a closed standard output is
# an error, not a write into nothing.
# (A runner would have no standard error for its own report.)
if $plain; then
    panquilt -g 4:4 -i a.ppm -o closed-in-err.ppm 0<&- 2>&-
    status=$?
    [ "$status" = 0 ] && cmp -s closed-in-err.ppm a.ppm || fail "0<&- 2>&-: status $status, $(stat -c %s closed-in-err.ppm) bytes"
    panquilt -g 4:4 -i a.ppm 0<&- 2>&- >closed-in-err-stdout.ppm
    status=$?
    [ "$status" = 0 ] && cmp -s closed-in-err-stdout.ppm a.ppm || fail "0<&- 2>&- to stdout: status $status"
else
    by_design "the runs with standard error closed" "the runner needs standard error for its own report"
fi
for output in "" /dev/stdout; do
    panquilt -g 4:4 -i a.ppm ${output:+-o "$output"} 2>err.txt >&-
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   error writing output ${output:-<stdout>}: Bad file descriptor" err.txt ||
        fail "closed stdout, output '${output:-<stdout>}': status $status, $(tail -1 err.txt)"
done

# The image never goes where the messages go: into the same regular file
# or pipe, through any name, with -q too (a warning could still come). The
# run is refused before any pixel is read. A new file that replaces the
# file the messages go into is another file; devices are left alone.
# same_file NAME EXPECTED SHELL-COMMAND: EXPECTED is "refused" (status 1,
# the message in file.txt and no image there) or "joined" (status 0).
same_file() {
    rm -f file.txt linked-file.txt
    (exec bash -c "$3") 2>/dev/null
    status=$?
    if [ "$2" = refused ]; then
        [ "$status" = 1 ] && grep -qx 'Error:   the image and the messages would go to the same file' file.txt &&
            ! grep -qa '^P6' file.txt && ! grep -q '^Combining' file.txt ||
            fail "messages and image in one file, $1: status $status, $(tr '\n' '|' <file.txt | head -c 200)"
    else
        [ "$status" = 0 ] || fail "messages and image apart, $1: status $status"
    fi
}
export PANQUILT_BINARY
same_file "-o /dev/stderr 2>file" refused '"$PANQUILT_BINARY" -g 4:4 -i a.ppm -o /dev/stderr 2>file.txt'
same_file ">file 2>&1" refused '"$PANQUILT_BINARY" -g 4:4 -i a.ppm >file.txt 2>&1'
same_file ">file 2>&1, quiet" refused '"$PANQUILT_BINARY" -q -g 4:4 -i a.ppm >file.txt 2>&1'
same_file ">file 2>>file" refused '"$PANQUILT_BINARY" -g 4:4 -i a.ppm >file.txt 2>>file.txt'
same_file "2>&1 | cat" refused '"$PANQUILT_BINARY" -g 4:4 -i a.ppm 2>&1 | cat >file.txt; exit ${PIPESTATUS[0]}'
same_file "written in place" refused \
    'printf old >file.txt && ln file.txt linked-file.txt && "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o linked-file.txt 2>>file.txt'
same_file "-o file 2>file" joined '"$PANQUILT_BINARY" -g 4:4 -i a.ppm -o file.txt 2>file.txt && cmp -s file.txt a.ppm'
same_file ">/dev/null 2>&1" joined '"$PANQUILT_BINARY" -g 4:4 -i a.ppm >/dev/null 2>&1'

# The empty name names no file: refused before anything is read or made.
panquilt -g 4:4 -i a.ppm -o "" 2>err.txt
status=$?
[ "$status" = 1 ] && grep -qx "Error:   can't open file  for writing: No such file or directory" err.txt &&
    ! grep -q '^Combining' err.txt || fail "-o '': status $status, $(tail -2 err.txt)"
no_hidden "-o ''"

# Names that cannot be looked up (a loop of links, a name too long) are
# refused as before, with nothing read of a file that was not found.
ln -s loop-b.ppm loop-a.ppm
ln -s loop-a.ppm loop-b.ppm
for output in loop-a.ppm "$(printf 'n%.0s' $(seq 300)).ppm"; do
    panquilt -g 4:4 -i a.ppm -o "$output" 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   can't open file $output for writing" err.txt ||
        fail "unnamable output ${output:0:20}: status $status, $(tail -1 err.txt)"
done

# Written in place (a file with several links): cut to the image, however
# long the old file was.
head -c 5000 /dev/zero >linked.ppm
ln linked.ppm linked-too.ppm
panquilt -g 4:4 -i a.ppm -o linked.ppm 2>/dev/null
cmp -s linked-too.ppm a.ppm || fail "in place over a longer file: $(stat -c %s linked-too.ppm) bytes"

# A relative symbolic link is followed from its own directory, also through
# a chain of links in different directories: the file it leads to is
# replaced (a new inode), or made when it does not exist yet.
mkdir -p links/deeper
ln -s target.ppm links/relative.ppm
ln -s ../relative.ppm links/deeper/chain.ppm
ln -s new-target.ppm links/dangling.ppm
for output in links/relative.ppm links/deeper/chain.ppm links/dangling.ppm; do
    target=links/target.ppm
    [ "$output" = links/dangling.ppm ] && target=links/new-target.ppm
    [ "$target" = links/target.ppm ] && printf 'old\n' >"$target"
    before=$(stat -c %i "$target" 2>/dev/null)
    panquilt -g 4:4 -i a.ppm -o "$output" 2>err.txt
    [ -L "$output" ] && cmp -s "$target" a.ppm && [ "$(stat -c %i "$target")" != "$before" ] &&
        [ ! -e "${target#links/}" ] && [ ! -e "links/deeper/${target#links/}" ] ||
        fail "relative link $output: $(tail -1 err.txt); $(ls -i "$target" "${target#links/}" links/deeper 2>&1 | tr '\n' ' ')"
done
no_hidden "relative links" links

# Extended attributes and the ACL are kept by a replaced file.
printf 'old\n' >attributed.ppm
if missing setfattr getfattr setfacl getfacl; then
    skip "extended attributes and ACL of a replaced file" "$absent not installed (Debian: attr, acl)"
elif setfattr -n user.render -v node-7 attributed.ppm 2>/dev/null && setfacl -m u:65534:r attributed.ppm 2>/dev/null; then
    before=$(stat -c %i attributed.ppm)
    panquilt -g 4:4 -i a.ppm -o attributed.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s attributed.ppm a.ppm || fail "attributes: status $status, $(tail -1 err.txt)"
    [ "$(stat -c %i attributed.ppm)" != "$before" ] || fail "attributes: written in place, not replaced"
    [ "$(getfattr --only-values -n user.render attributed.ppm 2>/dev/null)" = node-7 ] || fail "attributes: user.render lost"
    getfacl -c attributed.ppm 2>/dev/null | grep -qx 'user:nobody:r--\|user:65534:r--' || fail "attributes: ACL lost"
    # What /etc/xattr.conf tells cp to skip is left out, as cp leaves it.
    if grep -q '^user\.Beagle\.\*[[:space:]]*skip' /etc/xattr.conf 2>/dev/null; then
        setfattr -n user.Beagle.index -v stale attributed.ppm
        panquilt -g 4:4 -i a.ppm -o attributed.ppm 2>err.txt
        getfattr -n user.Beagle.index attributed.ppm >/dev/null 2>&1 && fail "attributes: user.Beagle.index kept"
        [ "$(getfattr --only-values -n user.render attributed.ppm 2>/dev/null)" = node-7 ] ||
            fail "attributes beside a skipped one: user.render lost"
    else
        note "/etc/xattr.conf skips no user.Beagle.* here; skipped the attribute it leaves out"
    fi
else
    note "no user extended attributes or ACL on $(df --output=fstype . | tail -1) here; skipped their checks"
fi

# A default ACL of the directory gives the new file an ACL that the old file
# did not have: it is taken away again.
mkdir -p acl-dir
printf 'old\n' >acl-dir/plain.ppm
if missing setfacl getfacl; then
    skip "a default ACL of the directory" "$absent not installed (Debian: acl)"
elif setfacl -d -m u:65534:rw acl-dir 2>/dev/null; then
    panquilt -g 4:4 -i a.ppm -o acl-dir/plain.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s acl-dir/plain.ppm a.ppm || fail "default ACL: status $status, $(tail -1 err.txt)"
    getfacl -c acl-dir/plain.ppm 2>/dev/null | grep -q '^user:[^:]' && fail "default ACL: the new file gained an ACL"
else
    note "no ACL on $(df --output=fstype . | tail -1) here; skipped the default ACL"
fi

# A directory that refuses new files with EPERM (immutable) while its file
# may be written: the file is written in place.
if ! $as_root; then
    skip "an immutable directory" "not root"
elif missing chattr; then
    skip "an immutable directory" "$absent not installed (Debian: e2fsprogs)"
elif mkdir fixed-dir && printf 'old\n' >fixed-dir/open.ppm && chattr +i fixed-dir 2>/dev/null; then
    panquilt -g 4:4 -i a.ppm -o fixed-dir/open.ppm 2>err.txt
    status=$?
    chattr -i fixed-dir
    [ "$status" = 0 ] && cmp -s fixed-dir/open.ppm a.ppm || fail "immutable directory: status $status, $(tail -1 err.txt)"
else
    note "no immutable directories on $(df --output=fstype . | tail -1) here; skipped them"
fi

# No new file can be made (no inode left): an error with the reason, and
# the old file as it was; never a silent write in place.
if ! $as_root; then
    skip "a file system with no inode left" "not root"
elif ! $plain; then
    by_design "a file system with no inode left" "it is mounted only for runs without a runner"
elif mkdir inodes && mount -t tmpfs -o nr_inodes=3,size=1m none inodes 2>/dev/null; then
    mounted+=("$WORK/inodes")
    printf 'old image\n' >inodes/old.ppm
    printf 'other\n' >inodes/other
    panquilt -g 4:4 -i a.ppm -o inodes/old.ppm 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   can't open file inodes/old.ppm for writing: No space left on device" err.txt ||
        fail "no inode left: status $status, $(tail -1 err.txt)"
    [ "$(cat inodes/old.ppm)" = "old image" ] || fail "no inode left: the old file was changed"
else
    note "cannot mount a tmpfs here; skipped the file system with no inode left"
fi

# A file mounted on its name (a bind mount, as a container's single-file
# volume) cannot be renamed over: it is written in place, and the file
# mounted there holds the image.
if ! $as_root; then
    skip "a bind-mounted output" "not root"
elif ! $plain; then
    by_design "a bind-mounted output" "it is mounted only for runs without a runner"
elif printf 'old\n' >bound-source.ppm && printf 'old\n' >bound.ppm && mount --bind bound-source.ppm bound.ppm 2>/dev/null; then
    mounted+=("$WORK/bound.ppm")
    panquilt -g 4:4 -i a.ppm -o bound.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s bound-source.ppm a.ppm || fail "bind-mounted output: status $status, $(tail -2 err.txt | head -1)"
    no_hidden "bind-mounted output"
else
    note "cannot bind-mount a file here; skipped the bind-mounted output"
fi

# A loop device backed by an input is that input: refused as output, under
# its name or as standard output, before anything is written.
if ! $as_root; then
    skip "a loop device over an input" "not root"
elif ! $plain; then
    by_design "a loop device over an input" "it is set up only for runs without a runner"
elif missing losetup blockdev; then
    skip "a loop device over an input" "$absent not installed (Debian: mount, util-linux)"
elif pnm P6 64 64 255 12288 backing.ppm && cp backing.ppm backing-copy.ppm &&
    loop=$(losetup -f --show backing.ppm 2>/dev/null); then
    quarters=(-i backing.ppm -i backing.ppm -i backing.ppm -i backing.ppm)
    panquilt -g 32:32:64:64 "${quarters[@]}" -o "$loop" 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   output file $loop is also an input file" err.txt ||
        fail "loop device over an input: status $status, $(tail -2 err.txt | head -1)"
    panquilt -g 32:32:64:64 "${quarters[@]}" 2>err.txt >"$loop"
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   output file <stdout> is also an input file" err.txt ||
        fail "loop device over an input as standard output: status $status, $(tail -2 err.txt | head -1)"
    blockdev --flushbufs "$loop" 2>/dev/null
    losetup -d "$loop"
    cmp -s backing.ppm backing-copy.ppm || fail "loop device over an input: the input was changed"
else
    note "no loop device here; skipped the loop device over an input"
fi

# An output written in place is opened without cutting it and looked at
# through its descriptor: a name that leads to an input by the time it is
# opened is refused, and the input is kept. (The tracer holds the open back
# while the name is made a link of the input.)
if ! $plain; then
    by_design "the output swapped for an input" "it runs under strace"
elif missing strace; then
    skip "the output swapped for an input" "$absent not installed (Debian: strace)"
else
    cp a.ppm swap-in.ppm
    printf 'old\n' >swapped.ppm && ln -f swapped.ppm swapped-too.ppm
    rm -f trace.txt
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o trace.txt -P swapped.ppm -e trace=openat \
        -e inject=openat:delay_enter=3000000:when=1 "$PANQUILT_BINARY" -g 4:4 -i swap-in.ppm -o swapped.ppm 2>err.txt &
    pid=$!
    for _ in $(seq 500); do grep -q 'openat(AT_FDCWD, "swapped.ppm"' trace.txt 2>/dev/null && break; sleep 0.02; done
    ln -f swap-in.ppm swapped.ppm
    wait "$pid"
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   output file swapped.ppm is also an input file" err.txt &&
        cmp -s swap-in.ppm a.ppm || fail "output swapped for an input: status $status, $(tail -2 err.txt | head -1)"
fi

# A file system without unnamed files (FUSE: fuse2fs over an image file):
# the new file has a hidden temporary name, which a signal that ends the run
# removes; the replaced file keeps its attribute.
if ! $as_root; then
    skip "a file system without unnamed files" "not root"
elif ! $plain; then
    by_design "a file system without unnamed files" "it is mounted only for runs without a runner"
elif missing fuse2fs mkfs.ext4 mountpoint; then
    skip "a file system without unnamed files" "$absent not installed (Debian: fuse2fs, e2fsprogs, util-linux)"
elif [ -e /dev/fuse ] && truncate -s 2G fuse.img && mkfs.ext4 -q -F fuse.img 2>/dev/null && mkdir fuse &&
    fuse2fs -o fakeroot fuse.img fuse >/dev/null 2>&1; then
    mounted+=("$WORK/fuse")
    printf 'old image\n' >fuse/kept.ppm
    setfattr -n user.render -v node-7 fuse/kept.ppm 2>/dev/null
    panquilt -g 4:4 -i a.ppm -o fuse/kept.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s fuse/kept.ppm a.ppm || fail "FUSE: status $status, $(tail -2 err.txt | head -1)"
    if command -v getfattr >/dev/null && [ "$(getfattr --only-values -n user.render fuse/kept.ppm 2>/dev/null)" != node-7 ]; then
        fail "FUSE: user.render lost"
    fi
    no_hidden "FUSE" fuse
    printf 'old image\n' >fuse/kept.ppm
    for signal in TERM INT; do
        rm -f signal.txt
        env --default-signal "$PANQUILT_BINARY" -g 32768:32768 -i sparse.pgm -o fuse/kept.ppm 2>signal.txt &
        pid=$!
        started signal.txt && for _ in $(seq 100); do hidden fuse >/dev/null && break; sleep 0.02; done
        kill -"$signal" "$pid"
        wait "$pid" 2>/dev/null
        status=$?
        [ "$status" = $((128 + $(kill -l "$signal"))) ] && [ "$(cat fuse/kept.ppm)" = "old image" ] ||
            fail "FUSE, SIG$signal: status $status, old file: $(head -c 20 fuse/kept.ppm | tr '\n' ' ')"
        no_hidden "FUSE, SIG$signal" fuse
    done
else
    note "no FUSE here; skipped the file system without unnamed files"
fi

# A killed run leaves no file behind and the old file as it was, where the
# file system makes unnamed files; a caught signal removes the named
# temporary file where it does not.
# interrupt SIGNAL OUTPUT [TRACER...]: starts a join into OUTPUT and sends
# SIGNAL to it once it is under way; leaves its status in $status.
interrupt() {
    local signal=$1 output=$2 pid
    shift 2
    rm -f signal.txt
    env --default-signal "$@" "$PANQUILT_BINARY" -g 32768:32768 -i sparse.pgm -o "$output" 2>signal.txt &
    pid=$!
    started signal.txt || fail "SIG$signal: the run did not start"
    if [ $# -gt 0 ]; then
        # The tracer's child is the run.
        for _ in $(seq 100); do hidden "$(dirname "$output")" >/dev/null && break; sleep 0.02; done
        kill -"$signal" "$(pgrep -P "$pid")"
    else
        kill -"$signal" "$pid"
    fi
    wait "$pid" 2>/dev/null
    status=$?
}
printf 'old image\n' >kept.ppm
if $plain; then
    for signal in KILL QUIT USR1 ALRM; do
        interrupt "$signal" kept.ppm
        [ "$status" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal: status $status"
        [ "$(cat kept.ppm)" = "old image" ] || fail "SIG$signal: the old output was changed"
        no_hidden "SIG$signal"
    done
else
    by_design "the interrupted runs" "their signals go to panquilt itself, not through a runner"
fi
# Without unnamed files (the tracer makes the file system refuse them,
# matching the directory as panquilt names it): the named temporary file,
# removed on every signal that ends the run.
if ! $plain; then
    by_design "the named temporary file and the failing close" "they run under strace"
elif missing strace pgrep; then
    skip "the named temporary file and the failing close" "$absent not installed (Debian: strace, procps)"
else
    # LeakSanitizer cannot run under a tracer: in a sanitizer build it would
    # fail every traced run that ends normally.
    asan_options=${ASAN_OPTIONS-}
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
    mkdir -p named
    printf 'old image\n' >named/kept.ppm
    for signal in QUIT USR1 USR2 ALRM VTALRM PROF PIPE TERM RTMIN+1; do
        interrupt "$signal" named/kept.ppm strace -f -qq -o /dev/null -P named/ -e trace=openat \
            -e inject=openat:error=EOPNOTSUPP:when=1
        [ "$status" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal, named temporary file: status $status"
        [ "$(cat named/kept.ppm)" = "old image" ] || fail "SIG$signal, named temporary file: the old output was changed"
        no_hidden "SIG$signal, named temporary file" named
    done
    strace -f -qq -o /dev/null -P named/ -e trace=openat -e inject=openat:error=EOPNOTSUPP:when=1 \
        "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o named/kept.ppm 2>err.txt
    cmp -s named/kept.ppm a.ppm || fail "named temporary file: not replaced: $(tail -1 err.txt)"
    no_hidden "named temporary file" named
    # A new file under the named temporary file gets 0666 less the umask.
    (umask 027 && exec strace -f -qq -o /dev/null -P named/ -e trace=openat -e inject=openat:error=EOPNOTSUPP:when=1 \
        "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o named/fresh.ppm 2>err.txt)
    [ "$(stat -c %a named/fresh.ppm 2>&1)" = 640 ] || fail "named temporary file, new output: mode $(stat -c %a named/fresh.ppm 2>&1)"
    # A signal the caller ignores stays ignored while the named file is
    # pending: the run goes on to the end.
    printf 'P5\n16384 8192\n255\n' >half.pgm
    truncate -s $((18 + 16384 * 8192)) half.pgm
    printf 'old image\n' >named/ignored.ppm
    (trap '' USR2 && exec strace -f -qq -o /dev/null -P named/ -e trace=openat -e inject=openat:error=EOPNOTSUPP:when=1 \
        "$PANQUILT_BINARY" -g 16384:8192 -i half.pgm -o named/ignored.ppm) 2>signal.txt &
    pid=$!
    started signal.txt && for _ in $(seq 100); do hidden named >/dev/null && break; sleep 0.02; done
    kill -USR2 "$(pgrep -P "$pid")" 2>/dev/null
    wait "$pid"
    status=$?
    [ "$status" = 0 ] && cmp -s named/ignored.ppm half.pgm || fail "ignored SIGUSR2: status $status, $(tail -1 signal.txt)"
    rm -f half.pgm named/ignored.ppm
    no_hidden "ignored SIGUSR2" named
    # A file written in place whose close fails fails the run.
    printf 'old image\n' >in-place.ppm
    ln in-place.ppm in-place-link.ppm
    strace -f -qq -o /dev/null -P in-place.ppm -e trace=close -e inject=close:error=EIO:when=1 \
        "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o in-place.ppm 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx 'Error:   error writing output in-place.ppm: Input/output error' err.txt ||
        fail "failing close in place: status $status, $(tail -1 err.txt)"

    # A close that fails fails the run, and the old file stays: the close
    # before the new file is renamed into place is made to fail.
    printf 'old image\n' >closing.ppm
    strace -f -qq -o trace.txt -e trace=close,rename,renameat,renameat2 "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o closing.ppm 2>/dev/null
    closes=$(awk '/^[0-9 ]*close\(/ { n++ } /^[0-9 ]*rename/ { print n; exit }' trace.txt)
    printf 'old image\n' >closing.ppm
    strace -f -qq -o /dev/null -e trace=close -e inject=close:error=EIO:when="${closes:-1}" \
        "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o closing.ppm 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx 'Error:   error writing output closing.ppm: Input/output error' err.txt &&
        [ "$(cat closing.ppm)" = "old image" ] || fail "failing close: status $status, $(tail -1 err.txt)"
    no_hidden "failing close"
    # Where linking by the descriptor itself is refused (it needs a
    # privilege before Linux 6.10), the unnamed file is linked through /proc.
    printf 'old image\n' >via-proc.ppm
    strace -f -qq -o /dev/null -e trace=linkat -e inject=linkat:error=ENOENT:when=1 \
        "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o via-proc.ppm 2>err.txt
    cmp -s via-proc.ppm a.ppm || fail "linked through /proc: $(tail -1 err.txt)"
    no_hidden "linked through /proc"
    ASAN_OPTIONS=$asan_options
fi

# Every system call on the output's path made to fail, or interrupted, or
# hit by a signal, one at a time (strace injection): the run either goes on
# to the whole image by another way, or fails with the reason and leaves the
# old file as it was; never a lost old file, never a short image with status
# 0. The old file holds "old image", an attribute and an ACL; the input is
# band.ppm.
# Each row: NAME | OUTPUT | EXPECTED | MESSAGE | INJECTIONS
# OUTPUT: "named" (-o injected.ppm), "link" (-o through a symbolic link to
# it), "stdout" (>injected.ppm) or "fd" (-o /dev/fd/5 5>injected.ppm).
# EXPECTED: "replaced" (the image in a new file), "in place" (the image in
# the old file), "kept" (status 1, the old file as it was, MESSAGE the last
# line of standard error), "written" (through a descriptor, the image),
# "failed" (through a descriptor, status 1 and MESSAGE).
# INJECTIONS: each SYSCALLS:ACTION@PATTERN, for the first call of SYSCALLS
# whose traced line (strace -y) holds PATTERN ("last:PATTERN" for the last
# one), with "+" at the end for every call from there on; separated by ";",
# each counted in a run with the injections before it.
# fresh_old: the old file, and a symbolic link to it; old_setup names what
# gives the file more than its bytes.
with_attributes() {
    if command -v setfattr >/dev/null && command -v setfacl >/dev/null; then
        setfattr -n user.render -v node-7 "$1" 2>/dev/null
        setfacl -m u:65534:r "$1" 2>/dev/null
    fi
}
old_setup=with_attributes
injected_dir=.  # where the old file lies
injected_name() { if [ "$injected_dir" = . ]; then echo injected.ppm; else echo "$injected_dir/injected.ppm"; fi; }
fresh_old() {
    rm -f "$injected_dir/injected.ppm" via-link.ppm
    printf 'old image\n' >"$injected_dir/injected.ppm"
    ln -s "$injected_dir/injected.ppm" via-link.ppm
    "$old_setup" "$injected_dir/injected.ppm"
}
# run_injected OUTPUT [STRACE-ARGS...]: one quiet traced run into OUTPUT.
run_injected() {
    local output=$1
    shift
    case $output in
    named) traced "$@" -- -q -g 600:600 -i band.ppm -o "$(injected_name)" ;;
    link) traced "$@" -- -q -g 600:600 -i band.ppm -o via-link.ppm ;;
    stdout) traced "$@" -- -q -g 600:600 -i band.ppm >injected.ppm ;;
    pipe) traced "$@" -- -q -g 600:600 -i band.ppm | cat >injected.ppm; return "${PIPESTATUS[0]}" ;;
    fd) traced "$@" -- -q -g 600:600 -i band.ppm -o /dev/fd/5 5>injected.ppm ;;
    esac
}
# traced STRACE-ARGS... -- PANQUILT-ARGS...
traced() {
    local args=()
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -y "${args[@]}" "$PANQUILT_BINARY" "$@"
}
injected() {
    local name=$1 output=$2 expected=$3 message=$4 injection syscalls action pattern from n before
    shift 4
    local injections=() injected_calls=,
    for injection in "$@"; do
        injection=$(trimmed "$injection")
        syscalls=${injection%%:*} rest=${injection#*:}
        # strace keeps one injection a system call: the last given.
        if [[ $injected_calls == *,"$syscalls",* ]]; then
            fail "$name: two injections into $syscalls"
            return
        fi
        injected_calls+=$syscalls,
        action=${rest%%@*} pattern=${rest#*@} from=
        [ "${pattern: -1}" = + ] && from=+ pattern=${pattern%+}
        fresh_old
        run_injected "$output" -o trace.txt "${injections[@]}" 2>/dev/null
        n=$(awk -v names="^(${syscalls//,/|})\\\\(" -v pattern="$pattern" '
            $0 ~ names { n++; if (pattern ~ /^last:/) { if (index($0, substr(pattern, 6))) last = n }
                         else if (index($0, pattern)) { print n; exit } }
            END { if (last) print last }' trace.txt)
        if [ -z "$n" ]; then
            fail "$name: no call of $syscalls with '$pattern'"
            return
        fi
        injections+=(-e inject="$syscalls:$action:when=$n$from")
    done
    fresh_old
    local old=$injected_dir/injected.ppm
    before=$(stat -c %i "$old")
    run_injected "$output" -o /dev/null "${injections[@]}" 2>err.txt
    status=$?
    case $expected in
    replaced|"in place"|written)
        [ "$status" = 0 ] && cmp -s "$old" band.ppm || fail "$name: status $status, $(tail -2 err.txt | head -1)"
        [ "$expected" = replaced ] && [ "$(stat -c %i "$old")" = "$before" ] && fail "$name: written in place"
        [ "$expected" = "in place" ] && [ "$(stat -c %i "$old")" != "$before" ] && fail "$name: replaced" ;;
    kept)
        [ "$status" = 1 ] && grep -qxF "Error:   $message" err.txt && [ "$(cat "$old")" = "old image" ] ||
            fail "$name: status $status, $(tail -2 err.txt | head -1), old file: $(head -c 20 "$old" | tr '\n' ' ')" ;;
    failed)
        [ "$status" = 1 ] && grep -qxF "Error:   $message" err.txt || fail "$name: status $status, $(tail -2 err.txt | head -1)" ;;
    esac
    no_hidden "$name" "$injected_dir"
}
trimmed() { local text=${1#"${1%%[! ]*}"}; echo "${text%"${text##*[! ]}"}"; }
fresh_old
attributes=$(getfattr -d -m - injected.ppm 2>/dev/null)
if ! $plain; then
    by_design "the injected failures" "they run under strace"
elif missing strace; then
    skip "the injected failures" "$absent not installed (Debian: strace)"
else
    while IFS='|' read -r name output expected message injections; do
        [ -z "$name" ] || [ "${name:0:1}" = '#' ] && continue
        if [[ $injections == *user.render* && $attributes != *user.render* ]] ||
            [[ $injections == *posix_acl* && $attributes != *posix_acl* ]]; then
            note "$(trimmed "$name"): no attributes or no ACL on $(df --output=fstype . | tail -1) here; skipped"
            continue
        fi
        IFS=';' read -r -a injections <<<"$injections"
        injected "$(trimmed "$name")" "$(trimmed "$output")" "$(trimmed "$expected")" "$(trimmed "$message")" \
            "${injections[@]}"
    done <<'ROWS'
# Keeping what the old file has: where the new file cannot have it
# (EPERM, EACCES, ENOTSUP), the old file is written in place; any other
# failure would fail the writes too, and fails the run at once.
owner refused                | named | in place |  | fchown:error=EPERM@
mode refused                 | named | in place |  | fchmod:error=EACCES@
attribute unsupported        | named | in place |  | fsetxattr:error=EOPNOTSUPP@user.render
old file not readable        | named | in place |  | openat:error=EACCES@injected.ppm", O_RDONLY
owner, I/O error             | named | kept | can't open file injected.ppm for writing: Input/output error | fchown:error=EIO@
attribute, no space          | named | kept | can't open file injected.ppm for writing: No space left on device | fsetxattr:error=ENOSPC@user.render
ACL, no space                | named | kept | can't open file injected.ppm for writing: No space left on device | fsetxattr:error=ENOSPC@posix_acl_access
attributes not listed        | named | kept | can't open file injected.ppm for writing: Input/output error | flistxattr:error=EIO@
attribute not read           | named | kept | can't open file injected.ppm for writing: Input/output error | fgetxattr:error=EIO@user.render
ACL not read                 | named | kept | can't open file injected.ppm for writing: Input/output error | fgetxattr:error=EIO@posix_acl_access
capability not read          | named | kept | can't open file injected.ppm for writing: Input/output error | fgetxattr:error=EIO@security.capability
# The new file: unnamed, else named; a directory that refuses it.
no unnamed files             | named | replaced |  | openat:error=EOPNOTSUPP@O_TMPFILE
directory refuses new files  | named | in place |  | openat:error=EACCES@O_TMPFILE
no space for a new file      | named | kept | can't open file injected.ppm for writing: No space left on device | openat:error=ENOSPC@O_TMPFILE
# In place, the image is copied in from a scratch file only when whole: no
# room for it in the old file fails before a byte changes.
no room in the old file      | named | kept | error writing output injected.ppm: No space left on device | fchown:error=EPERM@; fallocate:error=ENOSPC@injected.ppm>
old file cannot reserve      | named | in place |  | fchown:error=EPERM@; fallocate:error=EOPNOTSUPP@injected.ppm>
copy between file systems    | named | in place |  | fchown:error=EPERM@; copy_file_range:error=EXDEV@
copy cut short by the kernel | named | in place |  | fchown:error=EPERM@; copy_file_range:retval=0@
no unnamed scratch file      | named | in place |  | fchown:error=EPERM@; openat:error=EOPNOTSUPP@last:O_TMPFILE
file in place not looked at  | named | kept | can't open file injected.ppm for writing: Input/output error | fchown:error=EPERM@; newfstatat:error=EIO@injected.ppm>, ""
# Its hidden name, and the last step.
hidden name taken once       | named | replaced |  | linkat:error=EEXIST@AT_EMPTY_PATH
every hidden name taken      | named | kept | error writing output injected.ppm: File exists | linkat:error=EEXIST@AT_EMPTY_PATH+
no link at all               | named | kept | error writing output injected.ppm: Input/output error | linkat:error=EIO@AT_EMPTY_PATH+
no random bytes              | named | replaced |  | getrandom:error=ENOSYS@, 6, 0)
rename fails                 | named | kept | error writing output injected.ppm: Input/output error | rename:error=EIO@
named file, rename fails     | named | kept | error writing output injected.ppm: Input/output error | openat:error=EOPNOTSUPP@O_TMPFILE; rename:error=EIO@
# A signal in the last step comes after the image is in place: the run
# has succeeded, and ends with status 0.
signal while linking         | named | replaced |  | linkat:signal=TERM@AT_EMPTY_PATH
signal while closing         | named | replaced |  | close:signal=INT@(deleted)
signal while renaming        | named | replaced |  | rename:signal=HUP@
named file, signal on close  | named | replaced |  | openat:error=EOPNOTSUPP@O_TMPFILE; close:signal=TERM@.panquilt-
named file, signal on rename | named | replaced |  | openat:error=EOPNOTSUPP@O_TMPFILE; rename:signal=USR1@
# The writes and the copies inside the kernel.
write interrupted            | named | replaced |  | write:error=EINTR@"P6
write would block            | named | replaced |  | write:error=EAGAIN@"P6
write of nothing             | named | kept | error writing output injected.ppm: Input/output error | write:retval=0@"P6
write fails                  | named | kept | error writing output injected.ppm: Input/output error | write:error=EIO@"P6
copy interrupted             | pipe  | written  |  | sendfile:error=EINTR@
no copy inside the kernel    | pipe  | written  |  | sendfile:error=EINVAL@+
# The name, and descriptor outputs: their checks, and their close at the
# end, which reports what some file systems tell only then.
link not read                | link   | kept | can't open file via-link.ppm for writing: Input/output error | readlink:error=EIO@via-link.ppm
standard output, close fails | stdout | failed | error writing output <stdout>: Input/output error | close:error=EIO@injected.ppm>
descriptor, close fails      | fd     | failed | error writing output /dev/fd/5: Input/output error | close:error=EIO@injected.ppm>
descriptor, close no quota   | fd     | failed | error writing output /dev/fd/5: Disk quota exceeded | close:error=EDQUOT@injected.ppm>
standard output not looked at| stdout | failed | can't open file <stdout> for writing: Input/output error | newfstatat:error=EIO@newfstatat(1<
standard output, no duplicate| stdout | failed | can't open file <stdout> for writing: Input/output error | fcntl:error=EIO@F_DUPFD
standard output, interrupted | stdout | written |  | write:error=EINTR@"P6
ROWS
    # On the FUSE file system, where the new file has a name from the start.
    if mountpoint -q fuse 2>/dev/null; then
        injected_dir=fuse injected "FUSE, no space for the named file" named kept \
            "can't open file fuse/injected.ppm for writing: No space left on device" "openat:error=ENOSPC@.panquilt-"
        injected_dir=fuse injected "FUSE, signal on rename" named replaced "" "rename:signal=TERM@"
    fi
fi

# Standard output that is an empty file on ext4 has the image's blocks
# allocated up front, as a new file has; on every ending the run sees (a
# signal that can be caught, an error, success) the file is cut back to
# what was written, so that it holds no block beyond it. Only SIGKILL can
# leave them. On a real ext4: a file system of its own on a loop device
# (root), else the scratch directory when it is ext4. The input is a sparse
# grey tile of 4 GiB, which takes seconds to write.
ext4_dir=
if ! $plain; then
    by_design "standard output allocated up front" "its signals go to panquilt itself, not through a runner"
elif $as_root && ! missing mkfs.ext4 && truncate -s 8G ext4.img && mkfs.ext4 -q -F ext4.img 2>/dev/null &&
    mkdir ext4 && mount -o loop ext4.img ext4 2>/dev/null; then
    mounted+=("$WORK/ext4")
    ext4_dir=ext4
elif [ "$(stat -f -c %T .)" = ext2/ext3 ]; then
    ext4_dir=.
elif ! $as_root; then
    skip "standard output allocated up front" "not root, and the scratch directory is not on ext4"
else
    note "no ext4 here; skipped standard output allocated up front"
fi
if [ -n "$ext4_dir" ]; then
    printf 'P5\n65536 65536\n255\n' >huge.pgm
    truncate -s $((19 + 65536 * 65536)) huge.pgm
    stdout_file=$ext4_dir/stdout.ppm
    # beyond FILE: the bytes allocated past the blocks that hold FILE's bytes.
    beyond() { echo $(($(allocated "$1") - ($(stat -c %s "$1") + 4095) / 4096 * 4096)); }
    slack=65536  # the blocks of the file's extent tree
    for ending in TERM INT HUP USR1 XFSZ; do
        rm -f "$stdout_file"
        env --default-signal "$PANQUILT_BINARY" -g 65536:65536 -i huge.pgm >"$stdout_file" 2>signal.txt &
        pid=$!
        for _ in $(seq 1000); do [ "$(beyond "$stdout_file")" -gt $((1 << 30)) ] && break; sleep 0.01; done
        [ "$(beyond "$stdout_file")" -gt $((1 << 30)) ] ||
            fail "standard output on ext4: not allocated up front ($(beyond "$stdout_file") bytes beyond its end)"
        kill -"$ending" "$pid"
        wait "$pid" 2>/dev/null
        status=$?
        [ "$status" = $((128 + $(kill -l "$ending"))) ] && [ "$(beyond "$stdout_file")" -le $slack ] ||
            fail "standard output on ext4, SIG$ending: status $status, $(beyond "$stdout_file") bytes allocated beyond $(stat -c %s "$stdout_file")"
    done
    # A run that fails (a file size limit, its signal ignored).
    rm -f "$stdout_file"
    (trap '' XFSZ; ulimit -f 10240; exec "$PANQUILT_BINARY" -g 65536:65536 -i huge.pgm >"$stdout_file") 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   error writing output <stdout>: File too large" err.txt &&
        [ "$(beyond "$stdout_file")" -le $slack ] ||
        fail "standard output on ext4, failed: status $status, $(beyond "$stdout_file") bytes allocated beyond $(stat -c %s "$stdout_file")"
    # A run that succeeds, also named as /dev/stdout.
    for output in "" /dev/stdout; do
        rm -f "$stdout_file"
        "$PANQUILT_BINARY" -g 600:600 -i band.ppm ${output:+-o "$output"} >"$stdout_file" 2>/dev/null
        status=$?
        [ "$status" = 0 ] && cmp -s "$stdout_file" band.ppm &&
            [ "$(beyond "$stdout_file")" -le $slack ] ||
            fail "standard output on ext4 ${output}: status $status, $(beyond "$stdout_file") bytes allocated beyond $(stat -c %s "$stdout_file")"
    done
    # A file that held something before the run is not the run's own: the
    # blocks its owner allocated beyond its end stay.
    printf x >"$stdout_file" && fallocate -n -l 8M "$stdout_file"
    "$PANQUILT_BINARY" -q -g 600:600 -i band.ppm 1<>"$stdout_file"
    status=$?
    [ "$status" = 0 ] && cmp -s "$stdout_file" band.ppm && [ "$(beyond "$stdout_file")" -gt $((4 << 20)) ] ||
        fail "standard output into a file with blocks beyond its end: status $status, $(beyond "$stdout_file") bytes allocated beyond $(stat -c %s "$stdout_file")"
    rm -f huge.pgm "$stdout_file"
fi

# As another user (nobody), and as root over nobody's files: the owner
# never changes, in place where a replacement could not keep it.
if ! $as_root; then
    skip "the checks as another user" "not root"
elif ! $plain; then
    by_design "the checks as another user" "these runs go through setpriv"
elif missing setpriv; then
    skip "the checks as another user" "$absent not installed (Debian: util-linux)"
else
    group=$(getent group users | cut -d: -f3)
    group=${group:-100}
    as_nobody() { setpriv --reuid=65534 --regid="$group" --clear-groups "$PANQUILT_BINARY" "$@"; }
    chmod 755 "$WORK"
    cp a.ppm shared-in.ppm && chmod 644 shared-in.ppm
    # A group-writable directory: root's file cannot become nobody's.
    mkdir -m 775 group-dir && chgrp "$group" group-dir
    printf 'old\n' >group-dir/roots.ppm && chgrp "$group" group-dir/roots.ppm && chmod 664 group-dir/roots.ppm
    as_nobody -g 4:4 -i shared-in.ppm -o group-dir/roots.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s group-dir/roots.ppm a.ppm && [ "$(stat -c %u:%g group-dir/roots.ppm)" = "0:$group" ] ||
        fail "group-writable directory: status $status, owner $(stat -c %u:%g group-dir/roots.ppm), $(tail -1 err.txt)"
    no_hidden "group-writable directory" group-dir
    # A directory that takes no new file from nobody: a writable file in it
    # is written in place; a new one cannot be made, and says why.
    mkdir -m 755 closed-dir
    printf 'old\n' >closed-dir/open.ppm && chmod 666 closed-dir/open.ppm
    as_nobody -g 4:4 -i shared-in.ppm -o closed-dir/open.ppm 2>err.txt
    status=$?
    [ "$status" = 0 ] && cmp -s closed-dir/open.ppm a.ppm || fail "writable file in a closed directory: status $status, $(tail -1 err.txt)"
    as_nobody -g 4:4 -i shared-in.ppm -o closed-dir/new.ppm 2>err.txt
    status=$?
    [ "$status" = 1 ] && grep -qx "Error:   can't open file closed-dir/new.ppm for writing: Permission denied" err.txt ||
        fail "new file in a closed directory: status $status, $(tail -1 err.txt)"
    # Root replaces nobody's file, in a plain directory and in a sticky one
    # of a third user, and gives the new file nobody's owner and group.
    mkdir -m 1777 sticky-dir && chown 65533 sticky-dir
    for directory in . sticky-dir; do
        printf 'old\n' >"$directory/nobodys.ppm" && chown 65534:"$group" "$directory/nobodys.ppm"
        before=$(stat -c %i "$directory/nobodys.ppm")
        "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o "$directory/nobodys.ppm" 2>err.txt
        status=$?
        [ "$status" = 0 ] && cmp -s "$directory/nobodys.ppm" a.ppm && [ "$(stat -c %u:%g "$directory/nobodys.ppm")" = "65534:$group" ] ||
            fail "root over nobody's file in $directory: status $status, owner $(stat -c %u:%g "$directory/nobodys.ppm")"
        [ "$(stat -c %i "$directory/nobodys.ppm")" != "$before" ] || fail "root over nobody's file in $directory: written in place"
    done
    # Another user's writable file in a sticky directory is written in
    # place, and opened without O_CREAT: with fs.protected_regular
    # (systemd's default; set here for the run when it is off) an open with
    # O_CREAT is refused.
    if [ "$(sysctl -n fs.protected_regular 2>/dev/null)" = 0 ] && sysctl -qw fs.protected_regular=1 2>/dev/null; then
        restore_protected=0
    fi
    if [ "$(sysctl -n fs.protected_regular 2>/dev/null)" -ge 1 ] 2>/dev/null; then
        mkdir -m 1777 public-dir
        printf 'old\n' >public-dir/others.ppm && chown 65533 public-dir/others.ppm && chmod 666 public-dir/others.ppm
        as_nobody -g 4:4 -i shared-in.ppm -o public-dir/others.ppm 2>err.txt
        status=$?
        [ -n "$restore_protected" ] && sysctl -qw fs.protected_regular="$restore_protected" && restore_protected=
        [ "$status" = 0 ] && cmp -s public-dir/others.ppm a.ppm && [ "$(stat -c %u public-dir/others.ppm)" = 65533 ] ||
            fail "another user's file in a sticky directory: status $status, owner $(stat -c %u public-dir/others.ppm), $(tail -2 err.txt | head -1)"
    else
        note "no fs.protected_regular here; skipped another user's file in a sticky directory"
    fi
    # The mode is kept whole, set-ID bits too, although the kernel takes
    # them away at the first write by anyone but root: they are given again
    # before the new file is put in place. As root, and as nobody over files
    # of its own.
    mkdir -m 755 own-dir && chown 65534:"$group" own-dir
    while read -r user mode; do
        file=own-dir/mode-$user-$mode.ppm
        printf 'old\n' >"$file"
        [ "$user" = nobody ] && chown 65534:"$group" "$file"
        chmod "$mode" "$file"
        before=$(stat -c %i "$file")
        if [ "$user" = nobody ]; then
            as_nobody -g 4:4 -i shared-in.ppm -o "$file" 2>err.txt
        else
            "$PANQUILT_BINARY" -g 4:4 -i a.ppm -o "$file" 2>err.txt
        fi
        status=$?
        [ "$status" = 0 ] && cmp -s "$file" a.ppm && [ "$(stat -c %a "$file")" = "$mode" ] &&
            [ "$(stat -c %i "$file")" != "$before" ] ||
            fail "mode $mode as $user: status $status, mode $(stat -c %a "$file"), $(tail -2 err.txt | head -1)"
    done <<'MODES'
root 640
root 1644
root 4755
root 2750
root 7755
nobody 6755
nobody 4700
nobody 2770
MODES
    no_hidden "modes" own-dir
    # A file capability is given again too.
    if command -v setcap >/dev/null && command -v getcap >/dev/null && printf 'old\n' >capable.ppm &&
        setcap cap_net_raw+ep capable.ppm 2>/dev/null; then
        before=$(stat -c %i capable.ppm)
        panquilt -g 4:4 -i a.ppm -o capable.ppm 2>err.txt
        status=$?
        [ "$status" = 0 ] && cmp -s capable.ppm a.ppm && getcap capable.ppm | grep -q 'cap_net_raw[=+]ep' &&
            [ "$(stat -c %i capable.ppm)" != "$before" ] ||
            fail "file capability: status $status, $(getcap capable.ppm), $(tail -2 err.txt | head -1)"
    else
        skip "the file capability" "setcap or getcap not installed (Debian: libcap2-bin), or no capabilities here"
    fi
    # Where giving them again fails, the run fails and the old file stays.
    if ! missing strace setcap; then
        set_id() { chmod 4755 "$1"; }
        capable() { setcap cap_net_raw+ep "$1" 2>/dev/null; }
        old_setup=set_id injected "set-ID bits not given again" named kept \
            "error writing output injected.ppm: Input/output error" "fchmod:error=EIO@last:04755"
        old_setup=capable injected "capability not given again" named kept \
            "error writing output injected.ppm: Input/output error" "fsetxattr:error=EIO@last:security.capability"
    fi
    chmod 700 "$WORK"
fi

$as_root || why="not root: the immutable directory, the file system with no inode left, the bind mount, the loop device, FUSE, ext4 on a loop device and the checks as another user did not run"
finish "all output checks passed" "${why:-}"
