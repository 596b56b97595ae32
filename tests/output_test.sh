#!/bin/bash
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
cleanup() {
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
# stand, whatever the name that leads there: ">>" appends.
ln -s /dev/stdout to-stdout
for output in /dev/stdout /dev/fd/1 /proc/self/fd/1 to-stdout; do
    printf 'kept' >appended.ppm
    panquilt -g 4:4 -i a.ppm -o "$output" >>appended.ppm 2>err.txt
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

# Blocks are allocated up front only for a new file: standard output (and
# a file written in place) interrupted holds no more than was written.
if $plain; then
    rm -f killed-stdout.ppm
    env --default-signal "$PANQUILT_BINARY" -g 32768:32768 -i sparse.pgm >killed-stdout.ppm 2>signal.txt &
    pid=$!
    started signal.txt || fail "interrupted stdout: the run did not start"
    sleep 0.1
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    [ "$(allocated killed-stdout.ppm)" -le $(($(stat -c %s killed-stdout.ppm) + 4 * 1048576)) ] ||
        fail "interrupted stdout: $(allocated killed-stdout.ppm) bytes allocated for $(stat -c %s killed-stdout.ppm)"
else
    by_design "the blocks of an interrupted standard output" "its signal goes to panquilt itself, not through a runner"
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
    chmod 700 "$WORK"
fi

$as_root || why="not root: the immutable directory, the file system with no inode left and the checks as another user did not run"
finish "all output checks passed" "${why:-}"
