#!/usr/bin/env bash
# The program's folder renamed while it runs, in the real executable under
# Xvfb: the next saved card goes to chipnote.txt in the folder where it is
# now, a change another program makes there is followed, and nothing appears
# at the old path.
# Usage: moved_folder.sh PATH_TO_CHIPNOTE
set -euo pipefail
program=${1:?chipnote executable}
work=$(mktemp -d)
xvfb_pid=
app_pid=
finish() {
    [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    cat "$work/app.log" >&2 || true
    exit 1
}

source "$(dirname "$0")/lib.sh"
start_xvfb 1024x768
unset QT_QPA_PLATFORM

before="$work/Saját programok"
after="$work/Régi programok"
mkdir "$before"
cp "$program" "$before/chipnote"
printf 'b,2,2,2,2,2\r\nd,4,4,4,4,4\r\n' > "$before/chipnote.txt"
# Moved, a sanitizer build cannot symbolize its own frames, which its leak
# check needs to tell the toolkit's known leaks: that check is left to the
# other tests.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "$before/chipnote" > "$work/app.log" 2>&1 &
app_pid=$!
wait_for list_window
list=$(list_window)

mv "$before" "$after"
# A sync tool's conflict copy appears where the folder is now: the program
# notices it there and merges its card into the file there.
printf 'a,1,1,1,1,1\r\nb,2,2,2,2,2\r\n' > "$after/chipnote.sync-conflict-20261231-120000-ABCDEFG.txt"
wait_for grep -q '^a,1,1,1,1,1' "$after/chipnote.txt"

# New: phone number "c", saved.
file_menu 1
open_record_window
xdotool type --delay 80 c
keys Return
press_save "$form"
wait_for no_record_window

file_menu 6
for _ in $(seq 50); do
    kill -0 "$app_pid" 2> /dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2> /dev/null && fail "the program did not end"
wait "$app_pid" || fail "exit code $?"
app_pid=

[ -e "$before" ] && fail "something appeared at the old path: $(ls -la "$before")"
expected=$(printf 'a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,,,,,\r\nd,4,4,4,4,4\r\n' | od -An -c)
actual=$(od -An -c "$after/chipnote.txt")
if [ "$actual" != "$expected" ]; then
    echo "expected:$expected" >&2
    echo "actual:  $actual" >&2
    fail "data file differs"
fi
# A sanitizer build's symbolizer cannot read the moved executable: that is
# its runtime's line, not the program's.
if grep -v '^LLVMSymbolizer: error reading file' "$work/app.log" | grep -q .; then
    fail "the program reported: $(cat "$work/app.log")"
fi
echo "1 passed, 0 failed"
