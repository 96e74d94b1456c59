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

# A user of this test: root acts as a user (4321) of a user's clone.
as_user=(env)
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
expect_apt_get_line_and_no_build() { # output of the install, what was tried
    grep -q "apt-get install -y --no-install-recommends chipnote-no-such-package" <<< "$1" ||
        fail "$2: no apt-get line: $1"
    grep -q "command not found" <<< "$1" && fail "$2: a command was not found: $1"
    [ ! -e "$clone/build" ] || fail "$2: it went on to build"
}
out=$("${as_user[@]}" PATH="$work/bin" DISPLAY=:99 "$clone/chipnote.sh" install 2>&1 < /dev/null) &&
    fail "install with a missing package and no sudo succeeded"
expect_apt_get_line_and_no_build "$out" "without sudo"

# sudo installed, but the user is outside the sudoers (a Debian user not in
# the sudo group): asked without a prompt, refused, the same apt-get line.
sudo_user=chipnote-setup-$$
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a user outside the sudoers: making one needs root"
elif ! command -v sudo > /dev/null; then
    echo "SKIP: a user outside the sudoers: sudo is not installed"
else
    useradd --no-create-home --home-dir "$work/home" --shell /bin/bash --user-group "$sudo_user"
    trap 'userdel "$sudo_user" 2> /dev/null; rm -rf "$work"' EXIT
    chown -R "$sudo_user:$sudo_user" "$clone" "$work/home"
    ln -sf "$(command -v sudo)" "$work/bin/sudo"
    out=$(setpriv --reuid="$sudo_user" --regid="$sudo_user" --init-groups \
        env HOME="$work/home" PATH="$work/bin" DISPLAY=:99 "$clone/chipnote.sh" install \
        2>&1 < /dev/null) && fail "install with a missing package and a refusing sudo succeeded"
    expect_apt_get_line_and_no_build "$out" "sudo refused"
    grep -qi "password\|sudoers" <<< "$out" && fail "sudo was asked with a prompt: $out"
    userdel "$sudo_user"
    trap 'rm -rf "$work"' EXIT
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
