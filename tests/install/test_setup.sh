#!/usr/bin/env bash
# The set-up script speaks plainly: --help, no graphical session, no sudo
# for a missing package, root in a user's clone, and uninstall leaving the
# data file and nothing else the install made. Runs a copy of chipnote.sh in
# a scratch checkout; the program it installs is the suite's own build.
# Usage: test_setup.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=${1:?source directory}
build=${2:?build directory}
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

# Install and uninstall, with the program of the suite's build (a stand-in
# cmake installs it instead of building): what the script tells, and that
# uninstall leaves nothing the install made but the data file.
chown -R "$(id -u):$(id -g)" "$clone" "$work/home"
printf '[run]\n' > "$clone/packages.txt"
mkdir -p "$work/shim"
cat > "$work/shim/cmake" << 'EOF_CMAKE'
#!/bin/bash
case "$1" in --install) exec "$REAL_CMAKE" --install "$REAL_BUILD" "${@:3}" ;; esac
EOF_CMAKE
chmod +x "$work/shim/cmake"
export REAL_CMAKE REAL_BUILD=$build
REAL_CMAKE=$(command -v cmake)
desktop=(env HOME="$work/home" PATH="$work/shim:$PATH" XDG_DATA_HOME= XDG_DATA_DIRS=/usr/share)
tree() { (cd "$1" && find . | LC_ALL=C sort | tr '\n' ' '); }

# A prefix no menu reads: the launcher's place and the command, no menu.
prefix="$work/opt/chipnote"
out=$("${desktop[@]}" CHIPNOTE_PREFIX="$prefix" "$clone/chipnote.sh" install 2>&1) ||
    fail "install into a prefix failed: $out"
grep -q "application menu" <<< "$out" && fail "a prefix no menu reads is said to be in the menu: $out"
grep -qF "start it with $prefix/bin/chipnote" <<< "$out" || fail "not told how to start it: $out"
grep -qF "$prefix/share/applications/chipnote.desktop" <<< "$out" || fail "launcher not named: $out"
grep -q "not on your PATH" <<< "$out" || fail "not told that bin is not on the PATH: $out"
[ -f "$prefix/share/applications/mimeinfo.cache" ] || ! command -v update-desktop-database > /dev/null ||
    fail "no launcher cache after install (the uninstall check would prove nothing)"
"${desktop[@]}" CHIPNOTE_PREFIX="$prefix" "$clone/chipnote.sh" uninstall > /dev/null
[ ! -e "$prefix" ] || fail "uninstall left behind: $(tree "$prefix")"

# The same with a register: only it and its folder stay.
"${desktop[@]}" CHIPNOTE_PREFIX="$prefix" "$clone/chipnote.sh" install > /dev/null 2>&1
printf 'a,1,2,3,4,5\r\n' > "$prefix/share/chipnote/chipnote.txt"
out=$("${desktop[@]}" CHIPNOTE_PREFIX="$prefix" "$clone/chipnote.sh" uninstall)
grep -qF "still in $prefix/share/chipnote/chipnote.txt" <<< "$out" || fail "data file not named: $out"
[ "$(tree "$prefix")" = ". ./share ./share/chipnote ./share/chipnote/chipnote.txt " ] ||
    fail "uninstall with a register left: $(tree "$prefix")"
rm -rf "$work/opt"

# A prefix in XDG_DATA_DIRS: in the menu.
out=$("${desktop[@]}" XDG_DATA_DIRS="$work/opt/menu/share:/usr/share" CHIPNOTE_PREFIX="$work/opt/menu" \
    "$clone/chipnote.sh" install 2>&1) || fail "install into a menu's prefix failed: $out"
grep -q "application menu" <<< "$out" || fail "a prefix in XDG_DATA_DIRS not said to be in the menu: $out"

# ~/.local: in the menu; uninstall keeps its bin and share, and another
# launcher with the cache brought up to date.
out=$("${desktop[@]}" "$clone/chipnote.sh" install 2>&1) || fail "install into ~/.local failed: $out"
grep -q "start it from the application menu" <<< "$out" || fail "~/.local not said to be in the menu: $out"
local_share="$work/home/.local/share"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\nMimeType=text/x-other;\n' \
    > "$local_share/applications/other.desktop"
"${desktop[@]}" "$clone/chipnote.sh" uninstall > /dev/null
[ "$(tree "$work/home/.local")" = ". ./bin ./share ./share/applications ./share/applications/mimeinfo.cache ./share/applications/other.desktop " ] ||
    [ "$(tree "$work/home/.local")" = ". ./bin ./share ./share/applications ./share/applications/other.desktop " ] ||
    fail "uninstall from ~/.local left: $(tree "$work/home/.local")"
if command -v update-desktop-database > /dev/null; then
    grep -q "text/x-other=other.desktop" "$local_share/applications/mimeinfo.cache" ||
        fail "the launchers' cache lost the other launcher"
    grep -q chipnote "$local_share/applications/mimeinfo.cache" && fail "the cache still names chipnote"
fi
echo "1 passed, 0 failed"
