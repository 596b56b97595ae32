#!/bin/bash
# SPDX-License-Identifier: MIT
# The join that submit.sh submits behind the renders: every render of the
# list, strictly (-s), into OUTPUT, which stays as it was on any failure.
#   join.sh TILES OUTPUT PANQUILT_GEOMETRY_OPTIONS...
set -eu
tiles=$1 output=$2
shift 2
exec panquilt -q -s "$@" -l "$tiles/list" -o "$output"
