#!/usr/bin/env bash
# Renders the README's screenshots from the real program's windows.
# Usage: tools/make-screenshots.sh [BUILD_DIR [OUTPUT_DIR]]
#   (default: build, and docs, where the README shows them)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build}
out=$(realpath -m "${2:-$top/docs}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/tools/screenshots" "$work/"
cat > "$work/chipnote.txt" <<'CARDS'
+36 20 555 0101,1234,4321,12345678,87654321,8936300000000000101
+36 30 555 0202,0000,1111,22223333,44445555,8936300000000000202
Kovács Anna +36 70 555 0303,2580,0852,31415926,27182818,8936300000000000303
Nagy Péter +36 30 555 0404,9999,8888,11112222,33334444,8936300000000000404
Szabó Éva +36 20 555 0505,1357,2468,55556666,77778888,8936300000000000505
CARDS
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$work/screenshots" "$out"
echo "screenshots written to $out"
