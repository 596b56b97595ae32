#!/bin/bash
# SPDX-License-Identifier: MIT
# Replays the fuzz corpora under clang's source coverage and prints the line
# and branch coverage of the fuzzed code (src/base, src/images, src/mosaic:
# all but the entry point), file by file. Lines marked LCOV_EXCL_* (signal
# handlers, failures of system calls) are left out; see coverage_summary.py.
# Usage: fuzz/coverage.sh [build-directory]   (default build-coverage)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
targets=(header_fuzz join_fuzz mosaic_fuzz exr_fuzz)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build "$build" -j --target "${targets[@]/%/_replay}" >/dev/null
rm -f "$build"/*.profraw
objects=("$build/fuzz/${targets[0]}_replay")
for target in "${targets[@]}"; do
    LLVM_PROFILE_FILE="$build/$target.profraw" "$build/fuzz/${target}_replay" "fuzz/corpus/$target" tests/data 2>/dev/null
    [ "$target" = "${targets[0]}" ] || objects+=(-object "$build/fuzz/${target}_replay")
done
llvm-profdata merge -o "$build/fuzz.profdata" "$build"/*.profraw
llvm-cov export -format=lcov -instr-profile "$build/fuzz.profdata" "${objects[@]}" \
    "$PWD/src/base" "$PWD/src/images" "$PWD/src/mosaic" 2>/dev/null |
    python3 fuzz/coverage_summary.py "$PWD/src/"
