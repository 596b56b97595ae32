# SPDX-License-Identifier: MIT
# Sourced by the test scripts that mount file systems: a scratch directory
# WORK, removed at exit after every file system mounted in it (each listed
# in mounted) is unmounted.
WORK=$(mktemp -d)
mounted=()
cleanup() {
    for point in "${mounted[@]}"; do umount "$point"; done
    rm -rf "$WORK"
}
trap cleanup EXIT
