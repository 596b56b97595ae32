# SPDX-License-Identifier: MIT
# Sourced by the test scripts: how a script reports its failures, and the
# parts of it that did not run and why. A part left out for a missing tool
# or privilege says "SKIP:", one left out by design under a runner (RUNNER,
# such as valgrind) or for what this machine lacks (a file system without
# ACLs, say) says "note:". A script whose purpose could not be served at all
# ends with status 77, which CTest shows as skipped, not passed.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# missing TOOL...: true when any of the tools is not installed; $absent
# then names those.
missing() {
    local tool
    absent=
    for tool in "$@"; do
        command -v "$tool" >/dev/null || absent+="${absent:+, }$tool"
    done
    [ -n "$absent" ]
}

# skip PART REASON
skip() { echo "SKIP: $1: $2"; }

# by_design PART REASON: left out under the runner.
by_design() { echo "note: under the runner ${RUNNER%% *}, by design: skipped $1 ($2)"; }

# finish SUMMARY [WHY-NOT-RUN]: status 1 after any failure; else status 77
# with the reason when the script's purpose could not be served; else 0.
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures failure(s)"
        exit 1
    fi
    if [ -n "${2:-}" ]; then
        echo "SKIP: $2"
        exit 77
    fi
    echo "$1"
    exit 0
}
