#!/usr/bin/python3
"""Three machines' offline changes, all resumed at once, survive Syncthing.

Three Syncthing instances "A", "B" and "C", all connected to each other,
keep one register in step; each machine has its own state folder
(XDG_STATE_HOME), as separate machines do. In each round the folder is
paused on all three (offline: neither scanned nor synced), each saves a
chain of changes through the program's save path (change_cards, a new
process each save): new cards named after the machine and an edit; then
all three are resumed at once.
Syncthing keeps the version saved last and makes the other two conflict
copies, named alike when made in the same second, and keeps only one of
those. Once Syncthing is quiet each machine's user saves one more card,
one machine after the other. Every round ends with the three registers the same, holding exactly the
cards added anywhere, the edits (both kept where two machines edited one
card), and no conflict copy left. The order of the machines changes from
round to round, so that each wins in turn.

Syncthing's own temporaries (".syncthing.*.tmp") are allowed, as in the
two-machine tests.

Usage: test_three_machines.py CHANGE_CARDS [--locked OPEN_LOCKED]
"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from syncpair import (HISTORY, REGISTER, card, change_cards,  # noqa: E402
                      check_nothing_in_the_clear, clean_up, fail, nothing_left_to_sync,
                      start_instances, wait_for)

CHANGE_CARDS = sys.argv[1]
NAMES_EXPECTED = sorted([HISTORY, ".stfolder", ".stignore", REGISTER])

# Each round: the order in which the machines save (the last one's version
# wins), and the machines that edit one and the same card.
ROUNDS = [
    ("ABC", ""),
    ("BCA", "BA"),
    ("CAB", "CAB"),
    ("BAC", "AC"),
]


def change(machine, *changes):
    change_cards(CHANGE_CARDS, machine, *changes)


def is_syncthing_own(name):
    return name.startswith(".syncthing.") and name.endswith(".tmp")


def names_of(machine):
    return [name for name in machine.names() if not is_syncthing_own(name)]


def contents_of(machine):
    files = {}
    for name in names_of(machine):
        path = os.path.join(machine.folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def quiet(machines):
    """All connected, idle and up to date with each other, the folders the
    same: Syncthing has nothing left to do."""
    if not nothing_left_to_sync(machines):
        return False
    first = contents_of(machines[0])
    return all(contents_of(machine) == first for machine in machines[1:])


def report(machines, expected, what):
    """Fails, naming what each machine lacks or has too much."""
    def short(cards):
        return sorted(",".join(c.split(",")[:2]) for c in cards)

    for machine in machines:
        cards = machine.cards()
        lost = short(set(expected) - set(cards))
        extra = short(set(cards) - set(expected))
        others = [name for name in machine.names() if name not in NAMES_EXPECTED]
        print(f"{machine.name}: {len(cards)} cards; lacks {lost}; too many {extra};"
              f" other files {others}", file=sys.stderr)
    fail(what)


def wait_settled(machines, expected, what, seconds):
    """Until the three registers hold `expected` and no conflict copy is
    left. Once Syncthing is quiet nothing changes any more: a register
    still wrong then is final."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if quiet(machines):
            if (sorted(machines[0].cards()) != sorted(expected)
                    or names_of(machines[0]) != NAMES_EXPECTED):
                report(machines, expected, what)
            return
        time.sleep(0.2)
    report(machines, expected, "timed out waiting for " + what)


def main():
    machines = start_instances("A", "B", "C")
    by_name = {machine.name: machine for machine in machines}

    common = [card(f"Közös {i:02}") for i in range(1, 13)]
    change(by_name["A"], *("+" + c for c in common))
    expected = list(common)
    wait_settled(machines, expected, "the common cards on all three machines", 90)
    untouched = list(common)

    for number, (order, together) in enumerate(ROUNDS, 1):
        for machine in machines:
            machine.pause_folder()
        wait_for("the folders paused", lambda: all(m.folder_paused() for m in machines))

        shared = untouched.pop(0) if together else None
        for name in order:
            machine = by_name[name]
            own = shared if name in together else untouched.pop(0)
            edited = card(own.split(",")[0], f"{number}{'ABC'.index(name) + 1}00")
            new = [card(f"{name} {number} új {i}") for i in range(1, 4)]
            # a chain of saves, each by a new process
            change(machine, "+" + new[0])
            change(machine, "+" + new[1], f"~{own}>{edited}")
            change(machine, "+" + new[2])
            expected += new + [edited]
            if own in expected:
                expected.remove(own)

        # All come back at once, each scanning its changes.
        resumers = [threading.Thread(target=machine.pause_folder, args=(False,))
                    for machine in machines]
        for resumer in resumers:
            resumer.start()
        for resumer in resumers:
            resumer.join()
        wait_for("Syncthing quiet after the conflict", lambda: quiet(machines), 120)

        # Each machine's user works again, in turn, each save synced before
        # the next: saves made at once would be a new conflict.
        for name in order:
            last = card(f"{name} vége {number}")
            change(by_name[name], "+" + last)
            expected.append(last)
            wait_for(f"Syncthing quiet after the save on {name}", lambda: quiet(machines), 120)
        wait_settled(machines, expected,
                     f"round {number}: {order} saved in turn, {together or 'none'} editing"
                     f" one card", 150)
        print(f"ok: round {number}, {order[-1]} saved last", flush=True)
    print(f"all three machines hold the {len(expected)} expected cards")
    check_nothing_in_the_clear(*machines)


try:
    main()
finally:
    clean_up()
