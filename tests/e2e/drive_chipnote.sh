#!/usr/bin/env bash
# Drives the real executable like a user, under Xvfb with xdotool: adds a card
# through "Új...", deletes one, edits one, quits through "Kilép", then checks
# the data file's bytes.
# Usage: drive_chipnote.sh PATH_TO_CHIPNOTE
set -euo pipefail
program=${1:?chipnote executable}
work=$(mktemp -d)
xvfb_pid=
app_pid=
finish() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/lib.sh"
start_xvfb 1024x768
unset QT_QPA_PLATFORM

cp "$program" "$work/chipnote"
printf 'b,2,2,2,2,2\r\nd,4,4,4,4,4\r\nf,6,6,6,6,6\r\n' > "$work/chipnote.txt"
# Core files allowed, as on many desktops: the program turns them off itself.
ulimit -c unlimited 2> /dev/null || true
"$work/chipnote" > "$work/app.log" 2>&1 &
app_pid=$!

wait_for list_window
list=$(list_window)
grep -Eq '^Max core file size +0 +0 ' "/proc/$app_pid/limits" ||
    fail "core dumps are on: $(grep core "/proc/$app_pid/limits")"

# New: phone number "c" (committed with Return), PIN1 "3" still being edited.
file_menu 1
open_record_window
xdotool type --delay 80 c
keys Return Down
xdotool type --delay 80 3
press_save "$form"
wait_for no_record_window

# Delete "f" (entries now b, c, d, f).
select_row 3
file_menu 3

# Edit "d" into "e", and PIN1 "4" from inside the value: F2, Home, "1", End,
# "3", Ctrl+Z takes the "3" back.
select_row 2
file_menu 2
open_record_window
xdotool type --delay 80 e
keys Return Down F2 Home
xdotool type --delay 80 1
keys End
xdotool type --delay 80 3
keys ctrl+z Return
press_save "$form"
wait_for no_record_window

# Quit through "Kilép".
file_menu 6
for _ in $(seq 50); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end"
wait "$app_pid" || fail "exit code $?"
app_pid=

expected=$(printf 'b,2,2,2,2,2\r\nc,3,,,,\r\ne,14,4,4,4,4\r\n' | od -An -c)
actual=$(od -An -c "$work/chipnote.txt")
if [ "$actual" != "$expected" ]; then
    echo "expected:$expected" >&2
    echo "actual:  $actual" >&2
    cat "$work/app.log" >&2
    fail "data file differs"
fi
echo "1 passed, 0 failed"
