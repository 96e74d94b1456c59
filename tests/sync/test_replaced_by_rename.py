#!/usr/bin/python3
"""A register replaced by rename, as a cloud drive syncs, loses none of ours.

Two machines, "ours" and "theirs", each with its own folder and state
folder (XDG_STATE_HOME), start from the same register. Apart, ours saves
new cards in a chain (change_cards, a new process each save) while theirs
adds, edits and deletes. Then the drive brings theirs over ours without a
conflict copy: each file copied to a temporary name beside ours and
renamed over it (cp + mv), the register and its history, in either order.
Once ours saves again, its register holds exactly theirs plus our cards,
and nothing else is left in the folder. Locked (--locked), no file of
either machine shows a card in the clear either.

Usage: test_replaced_by_rename.py CHANGE_CARDS [--locked OPEN_LOCKED]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from registerfiles import (HISTORY, REGISTER, cards_of, remember_changes,  # noqa: E402
                           unsealed_problems)

CHANGE_CARDS = sys.argv[1]

# The order in which the drive puts theirs in place.
CASES = [
    ("the register first", [REGISTER, HISTORY]),
    ("the history first", [HISTORY, REGISTER]),
]


def card(name, pin1="0000"):
    return f"{name},{pin1},1111,12345678,87654321,8936300000000000000"


class Machine:
    def __init__(self, work, name):
        self.name = name
        self.folder = os.path.join(work, name)
        self.state_home = os.path.join(work, name + " state")
        os.makedirs(self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def change(self, *changes):
        env = dict(os.environ, XDG_STATE_HOME=self.state_home)
        remember_changes(changes)
        result = subprocess.run([CHANGE_CARDS, self.path(REGISTER), *changes],
                                capture_output=True, text=True, env=env)
        if result.returncode != 0:
            sys.exit(f"FAIL: changing {self.name}: {changes}: {result.stderr.strip()}")

    def cards(self):
        return cards_of(self.path(REGISTER))


def short(cards):
    """Name and PIN1 of each card."""
    return sorted(",".join(c.split(",")[:2]) for c in cards)


def bring_over(source, target, names):
    """Each file copied beside the target's under a temporary name, then
    renamed over it."""
    for name in names:
        temporary = target.path(f".{name}.download")
        subprocess.run(["cp", source.path(name), temporary], check=True)
        subprocess.run(["mv", temporary, target.path(name)], check=True)


def run(work, what, order):
    ours, theirs = Machine(work, "ours"), Machine(work, "theirs")
    common = [card(f"Közös {i}") for i in range(1, 6)]
    ours.change(*("+" + c for c in common))
    bring_over(ours, theirs, [REGISTER, HISTORY])

    mine = [card(f"Mi {i}") for i in range(1, 4)]
    for c in mine:
        ours.change("+" + c)
    edited = card("Közös 2", "2222")
    theirs_new = [card("Ők 1"), card("Ők 2")]
    theirs.change("+" + theirs_new[0], f"~{common[1]}>{edited}")
    theirs.change("-" + common[2], "+" + theirs_new[1])

    bring_over(theirs, ours, order)
    last = card("Mi vége")
    ours.change("+" + last)

    expected = [c for c in common if c not in (common[1], common[2])]
    expected += [edited] + theirs_new + mine + [last]
    cards = ours.cards()
    names = sorted(os.listdir(ours.folder))
    problems = []
    if sorted(cards) != sorted(expected):
        problems.append(f"lacks {short(set(expected) - set(cards))},"
                        f" too many {short(set(cards) - set(expected))}")
    if names != sorted([REGISTER, HISTORY]):
        problems.append(f"files {names}")
    problems += unsealed_problems([ours.folder, ours.state_home, theirs.folder, theirs.state_home])
    if problems:
        print(f"FAIL: {what}: " + "; ".join(problems), file=sys.stderr, flush=True)
        return False
    print(f"ok: {what}", flush=True)
    return True


def main():
    work = tempfile.mkdtemp(prefix="chipnote rename ")
    try:
        results = []
        for number, (what, order) in enumerate(CASES, 1):
            case = os.path.join(work, str(number))
            os.makedirs(case)
            results.append(run(case, what, order))
        return 0 if all(results) else 1
    finally:
        if not os.environ.get("CHIPNOTE_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)


sys.exit(main())
