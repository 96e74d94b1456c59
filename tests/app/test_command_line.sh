#!/usr/bin/env bash
# The program's own command line, through the real executable: --version and
# --help answer without a display (with a display that cannot be opened, as
# without one), and a start without a graphical session says so in one line
# and ends with 1 instead of Qt's abort, as does a start on a display that
# cannot be opened. The version is the build's.
# Usage: test_command_line.sh CHIPNOTE VERSION CHANGELOG
set -euo pipefail
chipnote=${1:?executable}
version=${2:?version}
changelog=${3:?changelog}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A copy in an empty folder: nothing may appear beside it (no data file).
cp "$chipnote" "$work/chipnote"
no_session=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

for display in none :9997; do
    if [ "$display" = none ]; then run=("${no_session[@]}"); else run=("${no_session[@]}" DISPLAY=$display); fi
    out=$("${run[@]}" "$work/chipnote" --version 2> "$work/err") ||
        fail "--version (display $display) ended with $?: $(cat "$work/err")"
    [ "$out" = "Chipnote $version" ] || fail "--version (display $display) printed: $out"
    [ ! -s "$work/err" ] || fail "--version (display $display) wrote to stderr: $(cat "$work/err")"
    out=$("${run[@]}" "$work/chipnote" --help 2> "$work/err") ||
        fail "--help (display $display) ended with $?: $(cat "$work/err")"
    grep -q "^Usage: chipnote" <<< "$out" || fail "--help printed no usage: $out"
    grep -q -- "--version" <<< "$out" || fail "--help does not name --version: $out"
done

status=0
"${no_session[@]}" "$work/chipnote" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a start without a display ended with $status: $(cat "$work/err")"
[ "$(wc -l < "$work/err")" -eq 1 ] || fail "not one line on stderr: $(cat "$work/err")"
grep -q "graphical session" "$work/err" || fail "no word of the graphical session: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "wrote to stdout: $(cat "$work/out")"

# A display that cannot be opened: our line and 1, not Qt's abort.
status=0
"${no_session[@]}" DISPLAY=:9997 "$work/chipnote" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "a start on a display that is not there ended with $status: $(cat "$work/err")"
grep -q '^chipnote: cannot open a window on the display (DISPLAY=":9997"' "$work/err" ||
    fail "no word of the display: $(cat "$work/err")"
grep -q "Reinstalling" "$work/err" && fail "Qt's advice to reinstall: $(cat "$work/err")"

[ "$(ls -A "$work")" = "$(printf 'chipnote\nerr\nout')" ] || fail "files appeared: $(ls -A "$work")"
grep -q "^## $version\b" "$changelog" || fail "CHANGELOG.md has no entry for $version"
echo "1 passed, 0 failed"
