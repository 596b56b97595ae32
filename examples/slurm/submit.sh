#!/bin/bash
# SPDX-License-Identifier: MIT
# Renders SCENE on a Slurm cluster as COLUMNS x ROWS regions of a WIDTH x
# HEIGHT picture and joins them into OUTPUT:
#
#   examples/slurm/submit.sh [-m MARGIN] [-r povray|blender] SCENE WIDTH HEIGHT COLUMNS:ROWS OUTPUT
#
# The plan (panquilt -p) and the renders go into OUTPUT.tiles/, the renders
# named tile-001.png and so on. The renders are one array job, a task for
# each line of the plan; the join (panquilt -s) is a job that runs only when
# every render has succeeded (afterok). A render that fails leaves the join
# never run, so OUTPUT stays as it was; the join is then cancelled. Prints the
# array's job id, then the join's.
#
# panquilt, sbatch and the renderer are taken from PATH, and the nodes get
# the same PATH. OUTPUT.tiles/ must lie on a file system that the nodes
# share. sbatch's own variables (SBATCH_PARTITION, SBATCH_ACCOUNT,
# SBATCH_TIMELIMIT, ...) choose where and how the jobs run.
#
# -m MARGIN: each region is rendered with MARGIN pixels more on every side
# (for effects that reach across its border, such as glare), and the join
# drops them. -r: the renderer, povray (the default) or blender (SCENE is then
# a .blend file, rendered by examples/blender/render_region.py).
set -eu

usage() {
    echo "usage: $0 [-m MARGIN] [-r povray|blender] SCENE WIDTH HEIGHT COLUMNS:ROWS OUTPUT" >&2
    exit 2
}

margin=() renderer=povray
while getopts m:r: option; do
    case $option in
    m) margin=(-m "$OPTARG") ;;
    r) renderer=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 5 ] || usage
case $renderer in povray | blender) ;; *) usage ;; esac
scene=$1 width=$2 height=$3 counts=$4 output=$5

for tool in panquilt sbatch "$renderer"; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not on PATH" >&2; exit 1; }
done
[ -r "$scene" ] || { echo "$0: cannot read the scene $scene" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
scene=$(realpath "$scene")
output=$(realpath -m "$output")
tiles=$output.tiles
mkdir -p "$tiles"
# Renders and logs of an earlier run must not stand in for those of this one.
rm -f "$tiles"/tile-*.png "$tiles"/*.log

geometry=(-n "$counts:$width:$height" "${margin[@]}")
panquilt -q "${geometry[@]}" -p >"$tiles/plan"
count=$(wc -l <"$tiles/plan")
# Numbers of one width keep a directory listing in the plan's order.
digits=$((${#count} > 3 ? ${#count} : 3))
awk -v tiles="$tiles" -v digits="$digits" '{ printf "%s/tile-%0*d.png\n", tiles, digits, $1 }' \
    "$tiles/plan" >"$tiles/list"

renders=$(sbatch --parsable --job-name=panquilt-render --array="1-$count" --output="$tiles/render-%a.log" \
    "$here/render.sh" "$renderer" "$scene" "$width" "$height" "$tiles" "$digits" "$here/../blender/render_region.py")
renders=${renders%%;*}
join=$(sbatch --parsable --job-name=panquilt-join --dependency="afterok:$renders" --kill-on-invalid-dep=yes \
    --output="$tiles/join.log" "$here/join.sh" "$tiles" "$output" "${geometry[@]}")
echo "$renders"
echo "${join%%;*}"
