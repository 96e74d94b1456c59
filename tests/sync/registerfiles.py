"""The register's files as the sync tests see them: plain ("chipnote.txt"),
or locked ("chipnote.locked") when a test is given `--locked OPEN_LOCKED`
after its own arguments. The option is taken out of sys.argv on import, so
that a test reads its own arguments as ever.

Locked, the test tools (save_cards, change_cards, open_locked) open the
register with the tests' passphrase, which they take from
CHIPNOTE_TEST_PASSPHRASE; the tests read the plain content through
open_locked. At the end a locked test checks that no file it made shows a
card in the clear (unsealed_problems).
"""
import os
import re
import subprocess
import sys

PASSPHRASE_VARIABLE = "CHIPNOTE_TEST_PASSPHRASE"


def _take_locked_option():
    if "--locked" not in sys.argv:
        return None
    at = sys.argv.index("--locked")
    if at + 1 >= len(sys.argv):
        sys.exit("usage: ... --locked OPEN_LOCKED")
    tool = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    return tool


OPEN_LOCKED = _take_locked_option()
LOCKED = OPEN_LOCKED is not None
if LOCKED:
    # Typed into the program's dialog too, where it becomes UTF-8 as the
    # tools' bytes are: letters beyond ASCII show a mismatch.
    PASSPHRASE = os.environ.setdefault(PASSPHRASE_VARIABLE, "zöld körte 2024 ű")
else:
    PASSPHRASE = None
    os.environ.pop(PASSPHRASE_VARIABLE, None)  # the tools open plain registers

REGISTER = "chipnote.locked" if LOCKED else "chipnote.txt"
HISTORY = "." + REGISTER + ".history"
SUFFIX = os.path.splitext(REGISTER)[1]  # of the register's conflict copies too


class UnreadableRegister(Exception):
    pass


# Every card line a test made or read, for the check for codes in the clear.
cards_seen = set()
_read = {}  # path -> (the file's identity, its plain bytes)


def _identity(path):
    info = os.stat(path)
    return info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


def plain_bytes(path):
    """The register's content (a locked one unsealed), or None when there
    is no file. A locked file that does not open raises UnreadableRegister:
    every writer replaces the file whole, so that is never a passing state."""
    if not LOCKED:
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
    try:
        before = _identity(path)
    except FileNotFoundError:
        return None
    if _read.get(path, (None,))[0] == before:
        return _read[path][1]
    result = subprocess.run([OPEN_LOCKED, path], capture_output=True)
    if result.returncode == 3:
        return None
    if result.returncode != 0:
        raise UnreadableRegister(f"{path}: {result.stderr.decode(errors='replace').strip()}")
    try:
        if _identity(path) == before:  # the bytes read are of the file stat told of
            _read[path] = (before, result.stdout)
    except FileNotFoundError:
        pass
    return result.stdout


def cards_of(path):
    """The register's cards, in the file's order; none when there is no file."""
    content = plain_bytes(path)
    if content is None:
        return []
    cards = content.decode().split("\r\n")[:-1]
    cards_seen.update(cards)
    return cards


def remember_changes(changes):
    """The cards of change_cards' changes ("+CARD", "-CARD", "~OLD>NEW")."""
    for change in changes:
        cards_seen.update(change[1:].split(">"))


def append_cards(path, cards, spare_folder):
    """Cards written at the register's end by another program, which
    rewrites a locked register whole with the same passphrase (sealed in
    `spare_folder`, outside any synced folder, then renamed into place)."""
    added = "".join(card + "\r\n" for card in cards).encode()
    cards_seen.update(cards)
    if not LOCKED:
        with open(path, "ab") as f:
            f.write(added)
        return
    content = plain_bytes(path) or b""
    sealed = subprocess.run([OPEN_LOCKED, "--seal", path], input=content + added,
                            capture_output=True)
    if sealed.returncode != 0:
        raise UnreadableRegister(f"{path}: {sealed.stderr.decode(errors='replace').strip()}")
    spare = os.path.join(spare_folder, "sealed " + os.path.basename(path))
    with open(spare, "wb") as f:
        f.write(sealed.stdout)
    os.replace(spare, path)


# Five comma-separated numbers, as a card's codes stand in a register line;
# no sealed bytes or hex hash holds them by chance.
CODES_IN_A_LINE = re.compile(rb",[0-9]+,[0-9]+,[0-9]+,[0-9]+,[0-9]+")
NUMBER = re.compile(rb"[0-9]{6,}")


def _long_codes():
    """The PUKs and SIM numbers (or any code of six digits or more) of the
    cards seen: found alone too, not only in a line."""
    codes = set()
    for card in cards_seen:
        codes.update(code.encode() for code in card.split(",")[1:]
                     if len(code) >= 6 and code.isdigit())
    return codes


def is_plain_register_file(name):
    """The plain register, its history, or a conflict copy or temporary of
    either."""
    return "chipnote" in name and ".txt" in name


def unsealed_problems(folders):
    """What shows a card in the clear below the folders: a file with a
    card's codes in a line or one of its long codes, or a plain register's
    file beside the locked one. Nothing in plain mode."""
    if not LOCKED:
        return []
    codes = _long_codes()
    problems = []
    for folder in folders:
        for directory, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(directory, name)
                if is_plain_register_file(name):
                    problems.append(f"{path}: a plain register's file")
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    content = f.read()
                line = CODES_IN_A_LINE.search(content)
                if line:
                    problems.append(f"{path}: codes in the clear: {line.group().decode()}")
                    continue
                shown = codes.intersection(NUMBER.findall(content))
                if shown:
                    problems.append(f"{path}: codes in the clear: {sorted(shown)[:3]}")
    return problems
