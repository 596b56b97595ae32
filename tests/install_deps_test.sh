#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs scripts/install-deps against stand-ins for dpkg-query, apt-get and
# sudo found first on PATH, as root and as nobody, with a terminal and
# without, and checks what it would have run, what it said, and its status.
# Nothing is installed: the stand-ins only write down how they were called.
# Usage: install_deps_test.sh
set -u
SOURCE=$(realpath "$(dirname "$0")/..")
source "$SOURCE/tests/report.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
unset DEBIAN_FRONTEND SUDO_USER
# Readable and writable by nobody, who runs the cases without root (and
# may have no way into the source tree).
chmod 755 "$WORK"
SCRIPT=$WORK/install-deps
cp "$SOURCE/scripts/install-deps" "$SCRIPT"
mkdir -p "$WORK/bin" "$WORK/nosudo" "$WORK/root/usr/sbin"
chmod 777 "$WORK/root/usr/sbin"
: >"$WORK/log"
chmod 666 "$WORK/log"

# Every package counts as installed but those listed in $WORK/absent (never
# installed: dpkg-query names them on stderr) and $WORK/removed (their
# configuration left: status "rc"). Builtins only, as PATH may hold no more.
cat >"$WORK/bin/dpkg-query" <<EOF
#!/bin/bash
format= status=0 absent=\$(<"$WORK/absent") removed=\$(<"$WORK/removed")
for arg; do
    case \$arg in
    -W) ;;
    -f=*) format=\${arg#-f=} ;;
    *)
        if [[ " \$absent " == *" \$arg "* ]]; then
            echo "dpkg-query: no packages found matching \$arg" >&2
            status=1
            continue
        fi
        state='ii '
        [[ " \$removed " == *" \$arg "* ]] && state='rc '
        line=\${format//'\${db:Status-Abbrev}'/\$state}
        printf "\${line//'\${Package}'/\$arg}"
        ;;
    esac
done
exit \$status
EOF
# apt-get notes DEBIAN_FRONTEND and what the local policy says of a start.
cat >"$WORK/bin/apt-get" <<EOF
#!/bin/bash
policy=none
if [ -x "$WORK/root/usr/sbin/policy-rc.d" ]; then
    "$WORK/root/usr/sbin/policy-rc.d" munge start
    policy=\$?
fi
echo "apt-get frontend=\${DEBIAN_FRONTEND-unset} policy=\$policy \$*" >>"$WORK/log"
EOF
# sudo refuses -n when $WORK/password exists, as a sudo that wants one does.
cat >"$WORK/bin/sudo" <<EOF
#!/bin/bash
echo "sudo \$*" >>"$WORK/log"
while [ "\${1-}" != "\${1#-}" ]; do
    [ "\$1" = -n ] && [ -e "$WORK/password" ] && { echo "sudo: a password is required" >&2; exit 1; }
    shift
done
exec env "\$@"
EOF
chmod 755 "$WORK/bin/"*
ln -s "$WORK/bin/dpkg-query" "$WORK/bin/apt-get" "$WORK/nosudo/"

# run_as USER TERMINAL PATH MODE: runs the script as root or nobody, on a
# terminal (yes) or with none (no), into $WORK/out and $WORK/err, with
# $status its exit status. Neither ctest's terminal nor the caller's
# leaks in: setsid starts a session without one, script(1) gives a new one.
run_as() {
    local user=$1 terminal=$2 path=$3 mode=$4 command
    : >"$WORK/log"
    command=(env PATH="$path" DPKG_ROOT="$WORK/root" "$SCRIPT" "$mode")
    [ "$user" = nobody ] && command=(setpriv --reuid=65534 --regid=65534 --clear-groups "${command[@]}")
    if [ "$terminal" = yes ]; then
        script -qec "$(printf '%q ' "${command[@]}") 2>$WORK/err" /dev/null >"$WORK/out"
    else
        setsid -w "${command[@]}" >"$WORK/out" 2>"$WORK/err"
    fi
    status=$?
}

# check NAME STATUS LOG STDERR: the status, the stand-ins' log and stderr
# as expected (stdout is always empty: the stand-ins print nothing).
check() {
    local out
    out=$(tr -d '\r' <"$WORK/out")
    [ "$status" = "$2" ] || fail "$1: status $status, not $2 ($(cat "$WORK/err"))"
    [ "$(cat "$WORK/log")" = "$3" ] || fail "$1: ran
$(cat "$WORK/log")
not
$3"
    [ "$(cat "$WORK/err")" = "$4" ] || fail "$1: said on stderr
$(cat "$WORK/err")
not
$4"
    [ -z "$out" ] || fail "$1: said on stdout: $out"
    [ ! -e "$WORK/root/usr/sbin/policy-rc.d" ] || [ -e "$WORK/admin-policy" ] ||
        fail "$1: left a policy-rc.d behind"
}

missing setpriv setsid script && finish "" "the install script checks: $absent not installed (Debian: util-linux, bsdutils)"
[ "$EUID" -eq 0 ] || finish "" "the install script checks: they run as root and as nobody, through setpriv"
stubs=$WORK/bin:/usr/bin:/bin

# Nothing missing: silent, and no apt-get, whoever runs it.
: >"$WORK/absent"; : >"$WORK/removed"
for mode in build test ci; do
    for user in root nobody; do
        run_as $user no "$stubs" $mode
        check "nothing missing ($mode, $user)" 0 "" ""
    done
done

# Missing or removed packages, from the build's and the tests' lists, and
# none of those the tests alone need when only the build is asked for.
echo "povray libspng-dev" >"$WORK/absent"
echo "netpbm" >"$WORK/removed"
run_as root no "$stubs" build
check "root, build" 0 "apt-get frontend=unset policy=none update -qq
apt-get frontend=noninteractive policy=none install -y --no-install-recommends libspng-dev" ""
run_as root no "$stubs" test
check "root, test" 0 "apt-get frontend=unset policy=none update -qq
apt-get frontend=noninteractive policy=none install -y --no-install-recommends libspng-dev netpbm povray" ""

run_as nobody no "$stubs" test
check "sudo without a terminal" 0 "sudo -n apt-get update -qq
apt-get frontend=unset policy=none update -qq
sudo -n DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libspng-dev netpbm povray
apt-get frontend=noninteractive policy=none install -y --no-install-recommends libspng-dev netpbm povray" ""
run_as nobody yes "$stubs" test
check "sudo on a terminal" 0 "sudo apt-get update -qq
apt-get frontend=unset policy=none update -qq
sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libspng-dev netpbm povray
apt-get frontend=noninteractive policy=none install -y --no-install-recommends libspng-dev netpbm povray" ""

# Without sudo, or with a sudo that wants a password and no terminal to ask
# on: the command to run, and status 1 before anything is installed.
told="install-deps: missing Debian packages: libspng-dev netpbm povray; install them as root with:
sudo apt-get install -y --no-install-recommends libspng-dev netpbm povray"
run_as nobody no "$WORK/nosudo" test
check "no sudo" 1 "" "$told"
touch "$WORK/password"
run_as nobody no "$stubs" test
check "sudo wanting a password" 1 "sudo -n apt-get update -qq" "sudo: a password is required
$told"
rm "$WORK/password"

# The daemons' packages go in under a policy that forbids starting any
# service, taken away afterwards; an administrator's own policy stays.
echo "munge blender" >"$WORK/absent"; : >"$WORK/removed"
run_as root no "$stubs" ci
check "daemons, as root" 0 "apt-get frontend=unset policy=101 update -qq
apt-get frontend=noninteractive policy=101 install -y --no-install-recommends munge blender" ""
run_as nobody no "$stubs" ci
check "daemons, through sudo" 0 "sudo -n sh -c printf \"#!/bin/sh\\nexit 101\\n\" >\"\$1\" && chmod 755 \"\$1\" sh $WORK/root/usr/sbin/policy-rc.d
sudo -n apt-get update -qq
apt-get frontend=unset policy=101 update -qq
sudo -n DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends munge blender
apt-get frontend=noninteractive policy=101 install -y --no-install-recommends munge blender
sudo -n rm -f $WORK/root/usr/sbin/policy-rc.d" ""
printf '#!/bin/sh\nexit 0\n' >"$WORK/root/usr/sbin/policy-rc.d"
chmod 755 "$WORK/root/usr/sbin/policy-rc.d"
touch "$WORK/admin-policy"
run_as root no "$stubs" ci
check "an administrator's policy" 0 "apt-get frontend=unset policy=0 update -qq
apt-get frontend=noninteractive policy=0 install -y --no-install-recommends munge blender" ""
[ "$(cat "$WORK/root/usr/sbin/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0')" ] ||
    fail "an administrator's policy: changed"
rm "$WORK/admin-policy" "$WORK/root/usr/sbin/policy-rc.d"

# A mistaken mode, and a machine that is not Debian.
run_as root no "$stubs" tests
check "a mistaken mode" 2 "" "usage: $SCRIPT build|test|ci"
run_as root no /nonexistent build
check "no dpkg-query" 0 "" "install-deps: no dpkg-query, so not Debian: install the build's libraries by hand (CMake names any it cannot find)"

finish "the install script: what it runs as root, through sudo and without, and when nothing is missing"
