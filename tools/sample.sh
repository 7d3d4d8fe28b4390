#!/usr/bin/env bash
# The sample reconstruction: generates oriented points on a torus, reconstructs the surface with Velmora and
# checks the mesh against the true torus (distance of its vertices, closed oriented 2-manifold, Euler
# characteristic).
#   tools/sample.sh <build-dir>     the build folder that holds app/Velmora
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: tools/sample.sh <build-dir>}
velmora="$build/app/Velmora"
[ -x "$velmora" ] || { echo "No Velmora program in $build/app" >&2; exit 1; }

out="$build/sample"
mkdir -p "$out"
echo "Sampling 20000 points on a torus (major radius 1, minor 0.35, noise 0.002) into $out/torus.ply"
/usr/bin/python3 "$root/tools/samples.py" torus "$out/torus.ply" --count 20000 --noise 0.002 --seed 7 --binary

echo "Reconstructing: Velmora --in $out/torus.ply --out $out/torus_mesh.ply --depth 7 --density"
"$velmora" --in "$out/torus.ply" --out "$out/torus_mesh.ply" --depth 7 --density --performance

echo "Checking the mesh against the true torus:"
/usr/bin/python3 "$root/tools/meshcheck.py" "$out/torus_mesh.ply" torus --tolerance 0.02
