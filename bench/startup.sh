#!/usr/bin/env bash
# Time from process start to the list window's first paint, with 10 and with
# 1M cards, against a plain Qt list program (a main window with a menu and a
# QListWidget of ten entries) started the same way, in interleaved rounds;
# prints medians in seconds and the store's own load time. Then the peak
# memory with one card whose phone number is 20 MiB, shown in the card
# window, above that of an empty register, as a multiple of the value. Last,
# adding one card to a register of 1M generated cards as the user meets it
# (from pressing "Ment" to the list repainted) against cp + sync of that file.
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

printf '%-8s %10s %10s %10s %8s\n' cards chipnote plain load ratio
for cards in 10 1000000; do
    "$build/bench/store_tool" generate "$cards" "$work/chipnote.txt"
    : > "$work/ours"; : > "$work/empty"; : > "$work/load"
    for _ in $(seq "$rounds"); do
        until_paint >> "$work/ours"
        until_paint --plain-list >> "$work/empty"
        /usr/bin/time -f '%e' -o "$work/t" "$build/bench/store_tool" load "$work/chipnote.txt" > /dev/null
        cat "$work/t" >> "$work/load"
    done
    ours=$(median < "$work/ours"); empty=$(median < "$work/empty"); load=$(median < "$work/load")
    awk -v n="$cards" -v o="$ours" -v e="$empty" -v l="$load" \
        'BEGIN { printf "%-8s %10.3f %10.3f %10.3f %8.2f\n", n, o, e, l, o / e }'
done

# One 20 MiB phone number, its card shown, against an empty register.
: > "$work/chipnote.txt"
empty_peak=$("$work/startup_probe" --card-peak)
head -c $((20 * 1024 * 1024)) /dev/zero | tr '\0' 7 > "$work/chipnote.txt"
printf ',1,2,3,4,5\r\n' >> "$work/chipnote.txt"
huge_peak=$("$work/startup_probe" --card-peak)
awk -v e="$empty_peak" -v h="$huge_peak" \
    'BEGIN { printf "20 MiB value, card shown: peak %.1f MiB above an empty register, %.2fx the value\n", (h - e) / 1024, (h - e) / 1024 / 20 }'

# Adding a card to 1M, from "Ment" to the list repainted, against cp + sync.
"$build/bench/store_tool" generate 1000000 "$work/generated.txt"
: > "$work/route"; : > "$work/cp"
for _ in $(seq "$rounds"); do
    # Each timed part starts with nothing left to write back.
    cp "$work/generated.txt" "$work/chipnote.txt" && sync
    "$work/startup_probe" --save-route >> "$work/route"
    sync
    start=$(date +%s%N)
    cp "$work/generated.txt" "$work/copy.txt" && sync
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }' >> "$work/cp"
done
route=$(median < "$work/route"); copied=$(median < "$work/cp")
awk -v r="$route" -v c="$copied" \
    'BEGIN { printf "add a card to 1M, Ment to repaint: %.3f s, cp + sync %.3f s, %.2fx\n", r, c, r / c }'
