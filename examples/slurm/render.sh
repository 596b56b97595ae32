#!/bin/bash
# SPDX-License-Identifier: MIT
# One task of the render array that submit.sh submits: renders the region of
# plan line SLURM_ARRAY_TASK_ID into TILES/tile-NNN.png, under a name of its
# own until the renderer has succeeded, so that a render cut short is never
# taken for one.
#   render.sh povray|blender SCENE WIDTH HEIGHT TILES DIGITS RENDER_REGION_PY
#SBATCH --ntasks=1
set -eu
renderer=$1 scene=$2 width=$3 height=$4 tiles=$5 digits=$6 render_region=$7
task=${SLURM_ARRAY_TASK_ID:?render.sh runs as a task of an array job}
line=$(sed -n "${task}p" "$tiles/plan")
read -r tile column row left top region_width region_height <<<"$line"
[ -n "$region_height" ] || { echo "render.sh: no line $task in $tiles/plan" >&2; exit 1; }
name=$(printf '%s/tile-%0*d' "$tiles" "$digits" "$tile")
rm -f "$name.part.png"
case $renderer in
povray)
    # -A: anti-aliasing samples a region's border otherwise than a whole
    # render does, and the join would differ from it.
    povray +I"$scene" +L"$(dirname "$scene")" +W"$width" +H"$height" -A -D -V +FN \
        ${SLURM_CPUS_PER_TASK:++WT$SLURM_CPUS_PER_TASK} \
        +SC$((left + 1)) +EC$((left + region_width)) +SR$((top + 1)) +ER$((top + region_height)) \
        +O"$name.part.png"
    ;;
blender)
    blender -b "$scene" -t "${SLURM_CPUS_PER_TASK:-0}" --python-exit-code 1 -P "$render_region" -- \
        --size "$width" "$height" --output "$name.part.png" "$tile" "$left" "$top" "$region_width" "$region_height"
    ;;
esac
mv "$name.part.png" "$name.png"
