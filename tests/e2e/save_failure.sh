#!/usr/bin/env bash
# A save whose last step fails, in the real executable under Xvfb: the
# directory sync after the rename fails with EIO (strace injects it). The
# error says the card is saved; pressing "Ment" again saves that card again
# and loses none of its neighbours.
# Usage: save_failure.sh PATH_TO_CHIPNOTE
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
command -v strace > /dev/null || { echo "strace is not installed: skipped"; exit 0; }
start_xvfb 1024x768
unset QT_QPA_PLATFORM

data="$work/register"
mkdir "$data"
cp "$program" "$data/chipnote"
printf 'a,1,1,1,1,1\r\nb,2,2,2,2,2\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\n' > "$data/chipnote.txt"
# The program syncs nothing but the register's directory with fsync (the file
# with fdatasync): its first sync fails. No path filter, which would need to
# read the descriptors of a program that is not dumpable.
strace -f -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1 \
    "$data/chipnote" > "$work/app.log" 2>&1 &
app_pid=$!

error_dialog() { # captioned with the executable's name; the search ignores case
    local id
    for id in $(xdotool search --onlyvisible --name '^chipnote$' 2> /dev/null); do
        [ "$(xdotool getwindowname "$id")" = chipnote ] && { echo "$id"; return 0; }
    done
    return 1
}
no_error_dialog() { ! error_dialog; }

wait_for list_window
list=$(list_window)

# Edit "b" into "bb" through "Fájl" -> "Szerkeszt...".
select_row 1
file_menu 2
open_record_window
xdotool type --delay 80 bb
keys Return
press_save "$form"

wait_for error_dialog
dialog=$(error_dialog)
# No window manager: a click gives the dialog the keyboard.
click_in "$dialog" 60 20
grep -q "the data file is saved" "$work/app.log" || fail "the error does not say the card is saved"
keys Return
wait_for no_error_dialog
record_window > /dev/null || fail "the record window closed after the error"
printf 'a,1,1,1,1,1\r\nbb,2,2,2,2,2\r\nc,3,3,3,3,3\r\nd,4,4,4,4,4\r\n' > "$work/expected"
cmp -s "$work/expected" "$data/chipnote.txt" || fail "the card is not in the file after the error"

# "Ment" again: the same card is saved again, and "c" stays.
press_save "$form"
wait_for no_record_window
cmp -s "$work/expected" "$data/chipnote.txt" || {
    od -c "$data/chipnote.txt" >&2
    fail "saving again changed the register"
}
echo "1 passed, 0 failed"
