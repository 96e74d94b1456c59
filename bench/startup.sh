#!/usr/bin/env bash
# Time from process start to the list window's first paint, with 10 and with
# 1M cards, against an empty Qt main window started the same way, in
# interleaved rounds; prints medians in seconds and the store's own load time.
# Usage: bench/startup.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
cp "$build/bench/startup_probe" "$work/"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
until_paint() { # seconds from start to first paint of the probe with its arguments
    local start painted
    start=$(date +%s%N)
    painted=$("$work/startup_probe" "$@")
    awk -v ns=$((painted - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

printf '%-8s %10s %10s %10s %8s\n' cards chipnote empty load ratio
for cards in 10 1000000; do
    "$build/bench/store_tool" generate "$cards" "$work/chipnote.txt"
    : > "$work/ours"; : > "$work/empty"; : > "$work/load"
    for _ in $(seq "$rounds"); do
        until_paint >> "$work/ours"
        until_paint --empty >> "$work/empty"
        /usr/bin/time -f '%e' -o "$work/t" "$build/bench/store_tool" load "$work/chipnote.txt" > /dev/null
        cat "$work/t" >> "$work/load"
    done
    ours=$(median < "$work/ours"); empty=$(median < "$work/empty"); load=$(median < "$work/load")
    awk -v n="$cards" -v o="$ours" -v e="$empty" -v l="$load" \
        'BEGIN { printf "%-8s %10.3f %10.3f %10.3f %8.2f\n", n, o, e, l, o / e }'
done
