#!/bin/bash
# SPDX-License-Identifier: MIT
# The line and branch coverage of all of src/, reached by the whole test
# suite (unit tests, the end-to-end scripts running the real binary) and the
# fuzz corpora together, with nothing left out: LCOV_EXCL markers are not
# honoured here. Built with clang's source coverage in its own directory.
# Usage: tests/coverage.sh [build-directory] [--missed]   (default build-suite-coverage)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-suite-coverage
missed=()
for argument in "$@"; do
    case $argument in
    --missed) missed=(--missed) ;;
    *) build=$argument ;;
    esac
done
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build "$build" -j8 >/dev/null
profiles=$(realpath "$build")/profiles
rm -rf "$profiles" && mkdir -p "$profiles"
# Every process writes its own profile: %p is its pid, %m the binary's.
LLVM_PROFILE_FILE="$profiles/%p-%m.profraw" ctest --test-dir "$build" -j4 >"$build/ctest.log" 2>&1 ||
    { tail -30 "$build/ctest.log"; echo "coverage: the suite failed"; exit 1; }
# A process killed by a signal may leave a profile cut short: skip it.
llvm-profdata merge -failure-mode=all -o "$build/suite.profdata" "$profiles"/*.profraw
objects=("$build/panquilt")
for binary in "$build/tests/unit_tests" "$build"/fuzz/*_replay; do
    [ -x "$binary" ] && objects+=(-object "$binary")
done
llvm-cov export -format=lcov -instr-profile "$build/suite.profdata" "${objects[@]}" "$PWD/src" 2>/dev/null |
    python3 fuzz/coverage_summary.py --all "${missed[@]}" "$PWD/src/"
