#!/usr/bin/env bash
# Adding one card to a register of 1M generated cards as the user meets it,
# under Xvfb: the real program is started beside the file, "Új..." opened
# and a card typed; then the time from the mouse click on "Ment" (its
# release sent) to the record window's UnmapNotify, as X reports it to an
# xev watching that window; against cp + sync of the same file. Each timed
# part starts with nothing left to write back. Prints medians in seconds,
# for a register the program wrote and for one in random order.
# With STRACE=1, one more round runs under strace and the save's system
# calls are summed by kind (writes, syncs, renames, the rest).
# Usage: bench/save_click.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-5}
work=$(mktemp -d)
xvfb_pid=
app_pid=
finish() {
    [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
    rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(dirname "$0")/../tests/e2e/lib.sh"
start_xvfb 1024x768
unset QT_QPA_PLATFORM

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s%N; }
seconds() { awk -v ns=$(($2 - $1)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'; }

mkdir "$work/app"
cp "$build/src/app/chipnote" "$work/app/chipnote"
# Two registers: one as the program writes it (sorted, so its lines lie in
# the loaded buffer in order) and the generated one in random order.
"$build/bench/store_tool" generate 1000000 "$work/shuffled.txt"
"$build/bench/store_tool" save "$work/shuffled.txt" "$work/written.txt" > /dev/null

# One round: prints the seconds from the click to the window unmapped.
click_to_gone() { # [strace output file]
    rm -f "$work/app/.chipnote"* # the history, from the round before
    cp "$work/generated.txt" "$work/app/chipnote.txt" && sync
    "$work/app/chipnote" > "$work/app.log" 2>&1 &
    app_pid=$!
    wait_for list_window
    list=$(list_window)
    file_menu 1
    open_record_window
    xdotool type --delay 20 'Uj Kartya +36 30 999 9999'
    keys Return
    # The click itself, then X's word that the window is unmapped.
    local unmapped="$work/unmapped" tracer=
    rm -f "$unmapped"
    (xev -id "$form" -event structure | while read -r line; do
        case $line in UnmapNotify*) now > "$unmapped"; break ;; esac
    done) &
    local watcher=$!
    sleep 0.3 # xev has selected its events
    if [ -n "${1:-}" ]; then
        strace -f -tt -T --seccomp-bpf -e trace=flock,openat,write,fdatasync,fsync,renameat2,rename,close,sendmsg,writev -o "$1" -p "$app_pid" 2> /dev/null &
        tracer=$!
        sleep 0.5
    fi
    xdotool mousemove --window "$form" 120 $((menu_height + 212))
    sleep 0.2
    xdotool mousedown 1
    sleep 0.05
    local clicked
    xdotool mouseup 1
    clicked=$(now)
    wait_for test -s "$unmapped"
    seconds "$clicked" "$(cat "$unmapped")"
    [ -n "$tracer" ] && { sleep 0.3; kill -INT "$tracer"; wait "$tracer" 2> /dev/null || true; }
    kill "$watcher" 2> /dev/null || true
    pkill -P "$watcher" 2> /dev/null || true
    kill "$app_pid"
    wait "$app_pid" 2> /dev/null || true
    app_pid=
    grep -q "Uj Kartya +36 30 999 9999,,,,," "$work/app/chipnote.txt" || { grep -a Kartya "$work/app/chipnote.txt" | head -3 >&2; cat "$work/app.log" >&2; fail "the card is not saved"; }
}

for shape in written shuffled; do
    cp "$work/$shape.txt" "$work/generated.txt"
    : > "$work/ours"; : > "$work/cp"
    for _ in $(seq "$rounds"); do
        click_to_gone >> "$work/ours"
        sync
        start=$(now)
        cp "$work/generated.txt" "$work/copy.txt" && sync
        seconds "$start" "$(now)" >> "$work/cp"
    done
    ours=$(median < "$work/ours"); copied=$(median < "$work/cp")
    awk -v s="$shape" -v r="$ours" -v c="$copied" \
        'BEGIN { printf "add a card to 1M (%s), click on Ment to window gone: %.3f s, cp + sync %.3f s, %.2fx\n", s, r, c, r / c }'
done

if [ "${STRACE:-}" = 1 ]; then
    # One more round (random order) with the save's system calls traced (only those, so the
    # rest runs at full speed): the phases between them, in seconds.
    click_to_gone "$work/trace" > /dev/null
    awk '
        function t(line) { split($2, c, ":"); return c[1] * 3600 + c[2] * 60 + c[3] }
        / flock\(.*LOCK_EX\) = 0/ && !locked { locked = t(); next }
        !locked { next }
        /O_TMPFILE/ && !opened { opened = t(); next }
        /fdatasync\(/ && opened && !synced { synced = t(); match($0, /<[0-9.]+>$/); datasync = substr($0, RSTART + 1, RLENGTH - 2); next }
        /RENAME_EXCHANGE/ && synced && !renamed { renamed = t(); next }
        /fsync\(/ && renamed && !dirsynced { dirsynced = t(); next }
        /chipnote\.txt\.history/ && !history { history = t(); next }
        /fsync\(/ && history && !historydone { historydone = t(); next }
        / close\(/ && historydone && !unlocked { unlocked = t(); next }
        END {
            printf "  checks before the copy     %8.4f\n", opened - locked
            printf "  writing the copy           %8.4f\n", synced - opened
            printf "  its fdatasync              %8.4f\n", datasync
            printf "  rename, directory sync     %8.4f\n", dirsynced - synced - datasync
            printf "  history, with its syncs    %8.4f\n", historydone - dirsynced
            printf "  from the history to unlock %8.4f\n", unlocked - historydone
        }' "$work/trace"
fi
