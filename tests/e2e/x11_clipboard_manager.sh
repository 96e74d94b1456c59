#!/usr/bin/env bash
# Copies codes from the real executable under X11 while CopyQ, a clipboard
# manager, runs with its default settings: CopyQ keeps what another program
# copies, but never a code, neither while it is on the clipboard nor after
# the program is gone. The offered formats are read through the real
# selection with xclip.
# Usage: x11_clipboard_manager.sh PATH_TO_CHIPNOTE
set -euo pipefail
program=${1:?chipnote executable}
work=$(mktemp -d)
pids=()
copyq_pid=
finish() {
    local pid
    if [ -n "$copyq_pid" ]; then # CopyQ ends with its X server, its bus with it
        timeout 5 copyq exit > /dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$copyq_pid" 2> /dev/null || break; sleep 0.1; done
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "CopyQ's history: $(history_items | tr '\n' ' ')" >&2
    cat "$work/app.log" "$work/copyq.log" >&2 2> /dev/null || true
    exit 1
}
source "$(dirname "$0")/lib.sh"
start_xvfb 1024x768
pids+=("$xvfb_pid")
unset QT_QPA_PLATFORM
# CopyQ keeps its settings and history in this private home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local"
mkdir -p "$HOME"
openbox > /dev/null 2>&1 &
pids+=($!)
# Its clipboard monitor starts only within a D-Bus session.
dbus-run-session -- copyq > "$work/copyq.log" 2>&1 &
copyq_pid=$!
pids+=("$copyq_pid")
wait_for copyq size
sleep 3 # it misses what is copied in its first seconds

history_items() { # one line each
    local count i
    count=$(copyq size 2> /dev/null) || return 0
    for ((i = 0; i < count; i++)); do copyq read "$i"; echo; done
}
in_history() { history_items | grep -qx "$1"; }
expect_in_history() { in_history "$1" || fail "CopyQ did not keep '$1'"; }
expect_not_in_history() { ! in_history "$1" || fail "CopyQ kept the code '$1'"; }
keys() { xdotool key --delay 100 "$@"; sleep 0.5; }

# CopyQ watches the clipboard (once its monitor has started): what another
# program copies is kept.
copy_elsewhere_and_look() {
    echo -n copied-elsewhere | xclip -selection clipboard
    sleep 0.5
    in_history copied-elsewhere
}
wait_for copy_elsewhere_and_look

cp "$program" "$work/chipnote"
printf 'b,1111,2222,3333,4444,5555\r\n' > "$work/chipnote.txt"
(cd "$work" && exec ./chipnote > "$work/app.log" 2>&1) &
app_pid=$!
pids+=("$app_pid")
wait_for xdotool search --onlyvisible --name '^Chipnote$'
sleep 1

# "Rekord", Down to PIN1, copied: on the clipboard, marked, not kept.
keys alt+r
sleep 1
keys Down ctrl+c
targets=$(xclip -o -selection clipboard -t TARGETS) || fail "nothing on the clipboard"
for format in x-kde-passwordManagerHint application/x-copyq-hidden; do
    grep -qx "$format" <<< "$targets" || fail "$format not offered: $targets"
done
[ "$(xclip -o -selection clipboard -t x-kde-passwordManagerHint)" = secret ] ||
    fail "the hint is not 'secret'"
[ "$(xclip -o -selection clipboard -t application/x-copyq-hidden)" = 1 ] ||
    fail "CopyQ's hidden flag is not '1'"
[ "$(xclip -o -selection clipboard)" = 1111 ] || fail "the clipboard does not hold the code"
[ "$(copyq clipboard)" = 1111 ] || fail "CopyQ did not see the code"
sleep 1
expect_not_in_history 1111

# Cleared ten seconds later; CopyQ has not kept it meanwhile.
sleep 10
[ -z "$(xclip -o -selection clipboard 2> /dev/null)" ] || fail "the code is still on the clipboard"
expect_not_in_history 1111

# Quitting with a code on the clipboard: it goes with the program.
keys Down ctrl+c
[ "$(xclip -o -selection clipboard)" = 2222 ] || fail "the clipboard does not hold the code"
keys Escape alt+f k
wait_for bash -c "! kill -0 $app_pid"
sleep 1
[ -z "$(xclip -o -selection clipboard 2> /dev/null)" ] || fail "the code outlived the program"
expect_not_in_history 2222
expect_in_history copied-elsewhere
echo "1 passed, 0 failed"
