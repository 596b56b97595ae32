#!/bin/bash
# SPDX-License-Identifier: MIT
# The source stands in floors: base, images, layout, output, raster, run.
# Each file includes only from its own floor and those below it, no files
# include one another in a circle, no source file is over 400 lines, and
# the layout names no file format.
set -u
cd "$(dirname "$0")/../src" || exit 1
floors=(base images layout output raster run)
rank() { local i; for i in "${!floors[@]}"; do [ "${floors[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }
status=0
for file in */*.h */*.cpp; do
    own=$(rank "${file%%/*}")
    if [ "$own" -lt 0 ]; then echo "FAIL: $file is in no floor"; status=1; continue; fi
    lines=$(wc -l <"$file")
    if [ "$lines" -gt 400 ]; then echo "FAIL: $file has $lines lines"; status=1; fi
    while read -r included; do
        floor=$(rank "${included%%/*}")
        [ "$floor" -lt 0 ] && continue   # generated headers
        if [ "$floor" -gt "$own" ]; then echo "FAIL: $file includes $included from a floor above"; status=1; fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
if grep -inE 'png|pnm|ppm|pgm|exr|spng|openexr' layout/*.h layout/*.cpp | grep -v '^\S*: *//' | grep -vi 'SPDX' >/dev/null; then
    grep -inE 'png|pnm|ppm|pgm|exr|spng|openexr' layout/*.h layout/*.cpp | grep -v '^\S*: *//'
    echo "FAIL: the layout names a file format"; status=1
fi
# Circles: a file's includes, followed to the end, never lead back to it
# (a header and its own source count as one).
python3 - <<'PY' || status=1
import glob, re, sys
unit = lambda f: f.rsplit('.', 1)[0]
edges = {}
for f in glob.glob('*/*.h') + glob.glob('*/*.cpp'):
    for inc in re.findall(r'^#include "([^"]+)"', open(f).read(), re.M):
        if '/' in inc and unit(inc) != unit(f):
            edges.setdefault(unit(f), set()).add(unit(inc))
state = {}
def visit(node, path):
    state[node] = 1
    for nxt in edges.get(node, ()):
        if state.get(nxt) == 1:
            print('FAIL: files include one another in a circle:', ' -> '.join(path[path.index(nxt):] + [nxt]))
            sys.exit(1)
        if nxt not in state:
            visit(nxt, path + [nxt])
    state[node] = 2
for node in list(edges):
    if node not in state:
        visit(node, [node])
PY
[ $status -eq 0 ] && echo "the floors stand"
exit $status
