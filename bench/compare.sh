#!/usr/bin/env bash
# Runs the store against its peers on the same generated files, interleaved,
# and prints medians and ratios:
#   load:    store_tool load         vs  LC_ALL=C.UTF-8 sort -f -s -u   (time, peak memory)
#   save:    store_tool save         vs  cp + sync
#   add+save store_tool addsave      vs  cp + sync   (the generated file, in random order)
#   add+saved                        the same on the register as the program writes it
#   add+hist store_tool addsave ... history  vs  add+saved: the same beside the history a
#                                    register built in the program has (one event a card)
#                                    (sorted, its lines in order in the loaded buffer)
#   refresh  store_tool follow: CPU seconds to follow one appended card  vs  cmp of the
#            file before with the start of the file after (what the change left as it was);
#            its peak and settled memory against the loaded register's
# and, for worst-case shapes (20 MiB of bare LF, 1M identical cards, 1M cards
# sharing a 70-byte prefix, 200k cards sharing a 200-byte prefix), the load
# against sort alone. Last, when Xvfb, xdotool and xev are there, the real
# program adding a card to 1M, from the click on "Ment" to the record window
# unmapped, against cp + sync (save_click.sh).
# Usage: bench/compare.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-5}
tool="$build/bench/store_tool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Prints "seconds peak_kilobytes" of a command.
measure() { /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null && cat "$work/time"; }
seconds_of() {
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}
copy_and_sync() { cp "$1" "$2" && sync; }
# The bytes the file held before, compared with the start of the appended one.
compare_files() { cmp -s -n "$(stat -c %s "$1")" "$1" "$2" || true; }
report() { # name ours peer; the row is labelled with $cards
    local a b
    a=$(median < "$2"); b=$(median < "$3")
    awk -v n="$cards" -v m="$1" -v a="$a" -v b="$b" \
        'BEGIN { printf "%-13s %-9s %10.3f %10.3f %8.2f\n", n, m, a, b, a / b }'
}

printf '%-13s %-9s %10s %10s %8s\n' cards measure chipnote peer ratio
for cards in 10000 100000 1000000; do
    file="$work/cards-$cards.txt"
    "$tool" generate "$cards" "$file"
    : > "$work/ours-load" ; : > "$work/sort-load"; : > "$work/ours-mem"; : > "$work/sort-mem"
    "$tool" save "$file" "$work/written-$cards.txt" > /dev/null
    : > "$work/ours-save"; : > "$work/ours-add"; : > "$work/ours-add-written"; : > "$work/ours-add-history"; : > "$work/cp"
    for _ in $(seq "$rounds"); do
        read -r t m < <(measure "$tool" load "$file"); echo "$t" >> "$work/ours-load"; echo "$m" >> "$work/ours-mem"
        read -r t m < <(measure env LC_ALL=C.UTF-8 sort -f -s -u "$file"); echo "$t" >> "$work/sort-load"; echo "$m" >> "$work/sort-mem"
        "$tool" save "$file" "$work/out.txt" >> "$work/ours-save"
        seconds_of copy_and_sync "$file" "$work/copy.txt" >> "$work/cp"
        "$tool" addsave "$file" "$work/out.txt" >> "$work/ours-add"
        "$tool" addsave "$work/written-$cards.txt" "$work/out.txt" >> "$work/ours-add-written"
        "$tool" addsave "$work/written-$cards.txt" "$work/out-history.txt" history >> "$work/ours-add-history"
    done
    report load-s "$work/ours-load" "$work/sort-load"
    report load-KB "$work/ours-mem" "$work/sort-mem"
    report save-s "$work/ours-save" "$work/cp"
    report add+save "$work/ours-add" "$work/cp"
    report add+saved "$work/ours-add-written" "$work/cp"
    report add+hist "$work/ours-add-history" "$work/ours-add-written"
    # Following a card appended by another program, in one running register.
    "$tool" follow "$file" "$rounds" > "$work/follow"
    cp "$file" "$work/appended.txt" && printf 'Hozz\303\241adott +36 30 555 0000,1,2,3,4,5\r\n' >> "$work/appended.txt"
    : > "$work/cmp"
    for _ in $(seq "$rounds"); do seconds_of compare_files "$file" "$work/appended.txt" >> "$work/cmp"; done
    awk 'NR > 1 { print $1 }' "$work/follow" > "$work/ours-follow"
    awk 'NR > 1 { print $2 }' "$work/follow" > "$work/ours-peak"
    awk 'NR > 1 { print $3 }' "$work/follow" > "$work/ours-settled"
    awk 'NR == 1 { print $2 }' "$work/follow" > "$work/loaded"
    report refresh-s "$work/ours-follow" "$work/cmp"
    report peak-KB "$work/ours-peak" "$work/loaded"
    report after-KB "$work/ours-settled" "$work/loaded"
done

# Worst-case shapes for the load.
head -c 20971520 /dev/zero | tr '\0' '\n' > "$work/shape-empty-lines.txt"
awk 'BEGIN { for (i = 0; i < 1000000; i++)
    printf "Kov\303\241cs Anna +36 30 123 4567,1234,5678,12345678,87654321,8936300000000000001\r\n" }' \
    > "$work/shape-identical.txt"
awk 'BEGIN { for (i = 0; i < 1000000; i++)
    printf "Kov\303\241cs Anna +36 30 123 4567,1234,5678,12345678,87654321,89363%014d\r\n", (i * 7919) % 1000003 }' \
    > "$work/shape-shared-prefix.txt"
awk 'BEGIN { p = ""; for (j = 0; j < 190; j++) p = p sprintf("%c", 97 + j % 26)
    for (i = 0; i < 200000; i++) printf "%s %09d,1234,5678,1,2,3\r\n", p, (i * 7919) % 1000003 }' \
    > "$work/shape-long-shared-prefix.txt"
for shape in empty-lines identical shared-prefix long-shared-prefix; do
    file="$work/shape-$shape.txt"
    : > "$work/ours-load"; : > "$work/sort-load"; : > "$work/ours-mem"; : > "$work/sort-mem"
    for _ in $(seq "$rounds"); do
        read -r t m < <(measure "$tool" load "$file"); echo "$t" >> "$work/ours-load"; echo "$m" >> "$work/ours-mem"
        read -r t m < <(measure env LC_ALL=C.UTF-8 sort -f -s -u "$file"); echo "$t" >> "$work/sort-load"; echo "$m" >> "$work/sort-mem"
    done
    cards=$shape
    report load-s "$work/ours-load" "$work/sort-load"
    report load-KB "$work/ours-mem" "$work/sort-mem"
done

# The real program, clicked under Xvfb.
if command -v Xvfb > /dev/null && command -v xdotool > /dev/null && command -v xev > /dev/null; then
    "$(dirname "$0")/save_click.sh" "$build" "$rounds" 2> /dev/null
fi
