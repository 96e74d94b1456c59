#!/usr/bin/env bash
# The set-up script speaks plainly: --help, no graphical session, no sudo
# for a missing package, root in a user's clone, and uninstall leaving the
# data file and no empty folders. Runs a copy of chipnote.sh in a scratch
# checkout, so nothing is built or installed for real.
# Usage: test_setup.sh SOURCE_DIR
set -euo pipefail
source=${1:?source directory}
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
clone="$work/clone"
mkdir -p "$clone"
cp "$source/chipnote.sh" "$source/packages.txt" "$clone/"

"$clone/chipnote.sh" --help | grep -q "CHIPNOTE_PREFIX" || fail "--help does not name CHIPNOTE_PREFIX"
"$clone/chipnote.sh" bogus > /dev/null 2>&1 && fail "an unknown command succeeded"

# No display: said before anything is built.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$clone/chipnote.sh" run 2>&1) && fail "run without a display succeeded"
grep -q "graphical session" <<< "$out" || fail "no word of the graphical session: $out"
[ ! -e "$clone/build" ] || fail "run without a display started building"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    # Root in a user's clone is refused for run and install.
    chown -R 4321:4321 "$clone"
    out=$(DISPLAY=:99 "$clone/chipnote.sh" install 2>&1) && fail "root install in a user's clone succeeded"
    grep -q "not as root" <<< "$out" || fail "root not told: $out"
    as_user=(setpriv --reuid=4321 --regid=4321 --clear-groups env HOME="$work/home")
fi

# A missing package without sudo: the apt-get line to run as root, no build.
printf '[run]\nchipnote-no-such-package\n' > "$clone/packages.txt"
mkdir -p "$work/bin" "$work/home"
for tool in bash dpkg-query grep id stat realpath env dirname cat; do
    ln -sf "$(command -v "$tool")" "$work/bin/$tool"
done
if [ ${#as_user[@]} -gt 0 ] || [ "$(id -u)" -ne 0 ]; then
    out=$("${as_user[@]}" PATH="$work/bin" DISPLAY=:99 "$clone/chipnote.sh" install 2>&1) &&
        fail "install with a missing package and no sudo succeeded"
    grep -q "apt-get install -y --no-install-recommends chipnote-no-such-package" <<< "$out" ||
        fail "no apt-get line: $out"
    grep -q "command not found" <<< "$out" && fail "a command was not found: $out"
    [ ! -e "$clone/build" ] || fail "it went on to build"
fi

# Uninstall: the program goes, the data file and its folder stay, the
# folders the install made go when empty.
prefix="$work/prefix"
mkdir -p "$prefix/share/chipnote" "$prefix/share/applications" "$prefix/bin"
for size in 32 48 64 128 256; do mkdir -p "$prefix/share/icons/hicolor/${size}x${size}/apps"; done
mkdir -p "$prefix/share/icons/hicolor/scalable/apps"
touch "$prefix/share/chipnote/chipnote" "$prefix/share/chipnote/chipnote.txt" \
    "$prefix/share/applications/chipnote.desktop"
ln -s ../share/chipnote/chipnote "$prefix/bin/chipnote"
CHIPNOTE_PREFIX="$prefix" "$clone/chipnote.sh" uninstall > /dev/null
[ -f "$prefix/share/chipnote/chipnote.txt" ] || fail "uninstall removed the data file"
[ ! -e "$prefix/share/chipnote/chipnote" ] || fail "uninstall left the program"
[ ! -e "$prefix/share/icons" ] || fail "uninstall left empty icon folders"
[ -d "$prefix/bin" ] || fail "uninstall removed bin"
echo "1 passed, 0 failed"
