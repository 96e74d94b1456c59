#!/usr/bin/env bash
# Starts what a screen reader's desktop has (an X server, openbox, a D-Bus
# session with the accessibility bus) and runs test_accessibility.py in it.
# Usage: accessibility.sh PATH_TO_CHIPNOTE
set -euo pipefail
here=$(dirname "$0")
if [ "${1:-}" != --inside ]; then
    work=$(mktemp -d)
    trap 'kill "$xvfb_pid" 2> /dev/null || true; rm -rf "$work"' EXIT
    exec 3> "$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n1 "$work/display")"
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    dbus-run-session -- bash "$0" --inside "$1"
    exit
fi
program=$2
/usr/libexec/at-spi-bus-launcher --launch-immediately > /dev/null 2>&1 &
bus_pid=$!
openbox > /dev/null 2>&1 &
wm_pid=$!
trap 'kill "$bus_pid" "$wm_pid" 2> /dev/null || true' EXIT
sleep 1
/usr/bin/python3 -I "$here/test_accessibility.py" "$program"
