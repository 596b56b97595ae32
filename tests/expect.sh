# SPDX-License-Identifier: MIT
# Sourced by the end-to-end tests after report.sh, in a scratch directory,
# with a function panquilt that runs the binary (through RUNNER, if set).

# run ARGS...: runs panquilt, leaving status, stderr and stdout in
# $status, err.txt and out.bin.
run() {
    panquilt "$@" >out.bin 2>err.txt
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
