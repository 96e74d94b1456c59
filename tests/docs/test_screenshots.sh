#!/usr/bin/env bash
# The README's screenshots can still be made: tools/make-screenshots.sh
# renders every window into a temporary folder, and each PNG is a real
# picture of a window (a window's size, more than a few colours).
# Usage: test_screenshots.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=${1:?source directory}
build=${2:?build directory}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$source/tools/make-screenshots.sh" "$build" "$out" || fail "make-screenshots.sh ended with $?"
for name in list-window record-window-view record-window-edit about-window; do
    png="$out/$name.png"
    [ -f "$png" ] || fail "no $name.png"
    /usr/bin/python3 - "$png" << 'EOF_PY' || fail "$name.png is not a picture of a window"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", data[16:24])
pixels, position = b"", 8
while position < len(data):
    length, kind = struct.unpack(">I4s", data[position:position + 8])
    if kind == b"IDAT":
        pixels += data[position + 8:position + 8 + length]
    position += 12 + length
colours = len(set(zlib.decompress(pixels)))
print(f"{sys.argv[1]}: {width}x{height}, {colours} byte values")
assert width >= 150 and height >= 80, "too small"
assert colours >= 16, "nearly one colour"
EOF_PY
done
[ "$(ls "$out" | wc -l)" -eq 4 ] || fail "unexpected files: $(ls "$out")"
echo "1 passed, 0 failed"
