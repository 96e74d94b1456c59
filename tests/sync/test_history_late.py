#!/usr/bin/python3
"""A conflict copy that comes before the other side's history.

Two Syncthing instances keep folders "A" and "B" in step. The real program
runs beside B's register; it and every change_cards run on a machine use
that machine's own state folder (XDG_STATE_HOME). In each round both
folders are paused; A deletes a card, edits another and adds one, then B
adds two, saving last: Syncthing keeps B's register and history and sets
A's aside on A as conflict copies, which go to B. B's instance ignores the
history's conflict copies for a while (a line in its .stignore, there when
the folder is resumed), so A's register copy reaches B first: the program
adds its cards for now and the copy waits beside the register. The line is
removed a while after resuming; A's history comes and the copy is merged
by it.

Every round ends with both registers the same, holding exactly the
expected cards (A's deletion and edit, A's and B's new cards), and no
conflict copy or waiting copy left. Rounds: the history held back 20 s and
40 s; the program ended and started again during the wait; a card of the
copy deleted on B during the wait.

Syncthing's own temporaries (".syncthing.*.tmp") are allowed, as in the
other sync tests.

Usage: test_history_late.py CHANGE_CARDS CHIPNOTE [--locked OPEN_LOCKED]
"""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from syncpair import (HISTORY, REGISTER, SUFFIX, card, change_cards,  # noqa: E402
                      check_nothing_in_the_clear, clean_up, fail, nothing_left_to_sync,
                      start_display, start_pair, start_program_in, wait_for)

CHANGE_CARDS, CHIPNOTE = sys.argv[1], sys.argv[2]
# Syncthing names a conflict copy of ".chipnote.txt.history" (or of
# ".chipnote.locked.history") ".chipnote.txt.sync-conflict-...-ID.history".
HISTORY_COPIES = "/" + HISTORY.replace(".history", ".sync-conflict-*.history")

# Seconds from resuming until the history may come; the program ended and
# started again during the wait; a card of the copy deleted there meanwhile.
ROUNDS = [
    (20, False, False),
    (40, False, False),
    (20, True, False),
    (20, False, True),
]


def change(machine, *changes):
    change_cards(CHANGE_CARDS, machine, *changes)


def names_of(machine):
    return [name for name in machine.names()
            if not (name.startswith(".syncthing.") and name.endswith(".tmp"))]


def conflict_copies(machine, suffix=""):
    return [name for name in names_of(machine)
            if ".sync-conflict-" in name and name.endswith(suffix)]


def waiting_state(machine):
    """The machine's own record of copies waiting for a history."""
    return glob.glob(os.path.join(machine.state_home, "chipnote", "waiting-*"))


def ignore(machine, *patterns):
    with open(os.path.join(machine.folder, ".stignore"), "w") as f:
        f.write("".join(line + "\n" for line in ("/chipnote", *patterns)))


def contents_of(machine, name):
    try:
        with open(os.path.join(machine.folder, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def quiet(machines):
    """Connected, idle, nothing left to fetch, and the registers and
    histories the same on both."""
    if not nothing_left_to_sync(machines):
        return False
    return all(len({contents_of(machine, name) for machine in machines}) == 1
               for name in (REGISTER, HISTORY))


def short(cards):
    return sorted(",".join(c.split(",")[:2]) for c in cards)


def report(machines, expected, what):
    """Fails, naming what each machine lacks or has too much."""
    for machine in machines:
        cards = machine.cards()
        print(f"{machine.name}: {len(cards)} cards; lacks {short(set(expected) - set(cards))};"
              f" too many {short(set(cards) - set(expected))}; files {machine.names()};"
              f" waiting state {[os.path.basename(p) for p in waiting_state(machine)]}",
              file=sys.stderr)
    fail(what)


def main():
    a, b = start_pair()
    machines = (a, b)
    names_expected = {a: sorted([HISTORY, ".stfolder", ".stignore", REGISTER]),
                      b: sorted([HISTORY, ".stfolder", ".stignore", "chipnote", REGISTER])}
    program = None

    def check_program():
        if program and program.poll() is not None:
            fail(f"the program ended with {program.returncode}")

    def start_program():
        """The program on B, once its window is up (the register read)."""
        started = start_program_in(b, CHIPNOTE, own_state=True)
        env = dict(os.environ, DISPLAY=start_display())
        wait_for("the program's window", lambda: started.poll() is not None or subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(started.pid)], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 60)
        return started

    def wait_settled(expected, what, seconds=150):
        """Until Syncthing is quiet with no conflict copy and nothing waiting:
        nothing changes any more then, so a wrong register is final."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            check_program()
            if (quiet(machines) and not any(conflict_copies(m) for m in machines)
                    and not waiting_state(b)):
                if (sorted(a.cards()) != sorted(expected)
                        or any(names_of(m) != names_expected[m] for m in machines)):
                    report(machines, expected, what)
                return
            time.sleep(0.2)
        report(machines, expected, "timed out waiting for " + what)

    common = [card(f"Közös {i:02}", f"10{i:02}") for i in range(1, 11)]
    change(a, *("+" + c for c in common))
    expected = list(common)
    wait_for("the common cards on B", lambda: sorted(b.cards()) == sorted(expected))
    program = start_program()
    wait_settled(expected, "the common cards on both sides", 90)
    untouched = list(common)

    for number, (hold, restart, delete) in enumerate(ROUNDS, 1):
        what = (f"round {number}: A's history held back {hold} s"
                + (", the program started again meanwhile" if restart else "")
                + (", a card of the copy deleted on B meanwhile" if delete else ""))
        for machine in machines:
            machine.pause_folder()
        wait_for("the folders paused", lambda: all(m.folder_paused() for m in machines))

        gone, old = untouched.pop(0), untouched.pop(0)
        edited = card(old.split(",")[0], f"{number}999")
        from_a = card(f"A {number} új")
        from_b = [card(f"B {number} új {i}") for i in (1, 2)]
        change(a, "-" + gone, f"~{old}>{edited}", "+" + from_a)
        change(b, *("+" + c for c in from_b))  # saved last: B's version is kept
        both = sorted(set(expected) | {edited, from_a, *from_b})
        expected = [c for c in expected if c not in (gone, old)] + [edited, from_a] + from_b

        ignore(b, HISTORY_COPIES)
        for machine in machines:
            machine.pause_folder(False)
        resumed = time.monotonic()

        wait_for("A's history set aside as a conflict copy on A",
                 lambda: conflict_copies(a, ".history"))

        def added_for_now():
            check_program()
            return (conflict_copies(b, SUFFIX) and waiting_state(b)
                    and sorted(b.cards()) == both)
        wait_for("A's register copy waiting on B, its cards added for now", added_for_now)

        if restart:
            program.terminate()
            program.wait(timeout=30)
            program = start_program()
        during = card(f"B {number} közben")
        if delete:
            change(b, "-" + from_a, "+" + during)
            both = sorted(set(both) - {from_a} | {during})
            expected = [c for c in expected if c != from_a] + [during]

        # The hold itself: the history is kept from B for this long.
        time.sleep(max(0.0, resumed + hold - time.monotonic()))
        if not (conflict_copies(b, SUFFIX) and waiting_state(b) and sorted(b.cards()) == both):
            report(machines, both, what + ": the copy no longer waits before the history came")
        if conflict_copies(b, ".history"):
            fail(what + ": A's history came while ignored")

        ignore(b)
        wait_settled(expected, what)
        print("ok:", what, flush=True)
    print(f"both sides hold the {len(expected)} expected cards")
    check_nothing_in_the_clear(a, b)


try:
    main()
finally:
    clean_up()
