#!/usr/bin/env bash
# Installs into a temporary prefix as a user would (cmake --install) and
# checks what lands where, that a reinstall keeps the data file byte for byte
# with its mode, and that the program started through the link uses the data
# file beside the real executable.
# Usage: test_install.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > /dev/null
for file in share/chipnote/chipnote share/applications/chipnote.desktop \
    share/icons/hicolor/scalable/apps/chipnote.svg; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
for size in 32 48 64 128 256; do
    [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/chipnote.png" ] || fail "no ${size}px icon"
done
[ -L "$prefix/bin/chipnote" ] || fail "bin/chipnote is not a link"
[ "$(readlink -f "$prefix/bin/chipnote")" = "$(readlink -f "$prefix/share/chipnote/chipnote")" ] ||
    fail "bin/chipnote does not lead to the executable"
desktop-file-validate "$prefix/share/applications/chipnote.desktop" || fail "invalid launcher"
grep -qx "Exec=\"$prefix/share/chipnote/chipnote\"" "$prefix/share/applications/chipnote.desktop" ||
    fail "launcher does not start the installed program"
grep -qx "StartupWMClass=chipnote" "$prefix/share/applications/chipnote.desktop" ||
    fail "launcher not matched to the window"

# A home directory with a space and accents, given as a relative prefix: the
# launcher names the absolute path, quoted, and GLib (GNOME-style menus)
# reads the same path back from it.
home="$prefix/home/Kovács Éva"
mkdir -p "$home"
(cd "$prefix/home" && cmake --install "$build" --prefix "Kovács Éva/.local" > /dev/null)
launcher="$home/.local/share/applications/chipnote.desktop"
desktop-file-validate "$launcher" || fail "invalid launcher in a path with a space"
grep -qx "Exec=\"$home/.local/share/chipnote/chipnote\"" "$launcher" ||
    fail "launcher Exec not absolute and quoted: $(grep Exec= "$launcher")"
if /usr/bin/python3 -c 'import gi' 2> /dev/null; then
    read_back=$(/usr/bin/python3 -c '
import sys
from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
print(GLib.shell_parse_argv(info.get_commandline())[1][0] if info else "<refused>")' "$launcher")
    [ "$read_back" = "$home/.local/share/chipnote/chipnote" ] ||
        fail "GLib reads the launcher as: $read_back"
fi

# A reinstall keeps the register and its mode.
data="$prefix/share/chipnote/chipnote.txt"
printf 'a,1,2,3,4,5\r\n' > "$data"
chmod 0640 "$data"
before=$(sha256sum < "$data")
cmake --install "$build" --prefix "$prefix" > /dev/null
[ "$(sha256sum < "$data")" = "$before" ] || fail "reinstall changed the data file"
[ "$(stat -c %a "$data")" = 640 ] || fail "reinstall changed the data file's mode"

# Started through the link, the program reads the file beside the executable.
# The program makes itself undumpable, so only root's strace can read the
# names it opens; inotify sees the opens of existing files for any user, so
# a decoy data file beside the link shows a look there.
touch "$prefix/bin/chipnote.txt"
opened=$(QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 - "$prefix" << 'EOF_PY'
import ctypes, os, struct, subprocess, sys, time
prefix = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20
fd = libc.inotify_init1(os.O_NONBLOCK)
watches = {}
for folder in ("bin", "share/chipnote"):
    watch = libc.inotify_add_watch(fd, os.path.join(prefix, folder).encode(), IN_OPEN)
    watches[watch] = folder
program = subprocess.Popen([os.path.join(prefix, "bin/chipnote")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(3)
program.kill()
program.wait()
events = b""
while True:
    try:
        events += os.read(fd, 65536)
    except BlockingIOError:
        break
while events:
    watch, mask, cookie, length = struct.unpack_from("iIII", events)
    name = events[16:16 + length].rstrip(b"\0").decode()
    events = events[16 + length:]
    if name:
        print(watches[watch] + "/" + name)
EOF_PY
)
grep -qx "share/chipnote/chipnote.txt" <<< "$opened" || fail "the program did not open $data: $opened"
grep -qx "bin/chipnote.txt" <<< "$opened" && fail "the program read a data file beside the link"
rm "$prefix/bin/chipnote.txt"
if [ "$(id -u)" -eq 0 ]; then
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat \
        -o "$prefix/trace" timeout -s KILL 4 "$prefix/bin/chipnote" > /dev/null 2>&1 || true
    # It holds the data file's folder open and reaches the file through it.
    grep -F "\"$prefix/share/chipnote\", " "$prefix/trace" | grep -q O_PATH ||
        fail "the program did not open the folder of $data: $(grep chipnote "$prefix/trace" | head)"
    grep -Eq '"/proc/self/fd/[0-9]+/chipnote.txt"' "$prefix/trace" ||
        fail "the program did not open $data"
    if grep -q "\"$prefix/bin/chipnote.txt\"" "$prefix/trace"; then
        fail "the program looked for its data beside the link"
    fi
else
    echo "SKIP: the paths the program looks at: strace reads an undumpable program's only as root"
fi
echo "1 passed, 0 failed"
