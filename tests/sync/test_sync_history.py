#!/usr/bin/python3
"""Deletions and edits made on two machines while apart survive Syncthing's
conflict copy.

Two Syncthing instances keep folders "A" and "B" in step; the real program
runs beside A's register. In each round B's instance is stopped (a machine
offline), each side changes its register through the program's save path
(change_cards, a new process each time: the program restarted between the
change and the conflict), then B comes back: Syncthing keeps one side's
register and makes the other a conflict copy, and the cards' histories
meet too. Then each side saves one more card. Every round ends with both
registers the same, holding exactly the cards the user would expect, and
no conflict copy left.

Syncthing's own temporaries are allowed (see is_syncthing_own); that no
card is lost in them is what the card checks show.

Usage: test_sync_history.py CHANGE_CARDS CHIPNOTE [--locked OPEN_LOCKED]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from syncpair import (HISTORY, REGISTER, check_nothing_in_the_clear, clean_up,  # noqa: E402
                      fail, remember_changes, start_pair, start_program_in, wait_for)

CHANGE_CARDS, CHIPNOTE = sys.argv[1], sys.argv[2]


def card(name, pin1="0000"):
    return f"{name},{pin1},1111,12345678,87654321,8936300000000000000"


def is_syncthing_own(name):
    """Syncthing's temporary of a fetch. Here it may also hold a conflict
    copy that the program merged and removed while the other instance was
    fetching it: Syncthing gives that fetch up and keeps the temporary."""
    return name.startswith(".syncthing.") and name.endswith(".tmp")


def change(instance, *changes):
    remember_changes(changes)
    result = subprocess.run([CHANGE_CARDS, instance.register, *changes],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"changing {instance.name}: {changes}: {result.stderr.strip()}")


def main():
    a, b = start_pair()
    a.names_expected = sorted([HISTORY, ".stfolder", ".stignore", "chipnote", REGISTER])
    b.names_expected = sorted([HISTORY, ".stfolder", ".stignore", REGISTER])
    program = None

    def settled(expected):
        if program and program.poll() is not None:
            fail(f"the program ended with {program.returncode}")
        cards_a = a.cards()
        if not (b.cards() == cards_a and sorted(cards_a) == sorted(expected)):
            return False
        names_a = [name for name in a.names() if not is_syncthing_own(name)]
        names_b = [name for name in b.names() if not is_syncthing_own(name)]
        return (names_a == a.names_expected and names_b == b.names_expected
                and a.idle() and b.idle())

    def apart(on_a, on_b, then_a, then_b, expected, what):
        """B offline while each side makes its changes; B back; one more
        card saved on each side; then `expected` on both."""
        b.stop()
        if on_a:
            change(a, *on_a)
        if on_b:
            change(b, *on_b)
        b.start()
        wait_for("the two instances to connect again",
                 lambda: a.connected_to(b) and b.connected_to(a))
        # A conflict copy, or the other side's version, reaches each side.
        wait_for("both registers alike after the conflict",
                 lambda: a.cards() == b.cards() and a.idle() and b.idle(), 120)
        change(a, "+" + then_a)
        change(b, "+" + then_b)
        wait_for(what, lambda: settled(expected), 150)
        print("ok:", what, flush=True)

    common = [card(f"Közös {i:02}", f"000{i}") for i in range(1, 7)]
    change(a, *("+" + c for c in common))
    program = start_program_in(a, CHIPNOTE)
    expected = list(common)
    wait_for("the common cards on both sides", lambda: settled(expected))

    # A deletes one card and edits another while B adds three.
    added = [card(f"B {i}") for i in range(1, 4)]
    expected = [c for c in expected if c not in (common[0], common[1])]
    expected += [card("Közös 02", "9999")] + added + [card("A vége 1"), card("B vége 1")]
    apart(["-" + common[0], f"~{common[1]}>{card('Közös 02', '9999')}"],
          ["+" + c for c in added], card("A vége 1"), card("B vége 1"), expected,
          "a deletion and an edit on A, additions on B")

    # The same card edited on both sides: both edits kept, the old one gone.
    expected.remove(common[2])
    expected += [card("Közös 03", "3333"), card("Közös 03", "4444"),
                 card("A vége 2"), card("B vége 2")]
    apart([f"~{common[2]}>{card('Közös 03', '3333')}"],
          [f"~{common[2]}>{card('Közös 03', '4444')}"],
          card("A vége 2"), card("B vége 2"), expected, "the same card edited on both sides")

    # Deleted on one side, edited on the other: the edit stays.
    expected.remove(common[3])
    expected += [card("Közös 04", "5555"), card("A vége 3"), card("B vége 3")]
    apart(["-" + common[3]], [f"~{common[3]}>{card('Közös 04', '5555')}"],
          card("A vége 3"), card("B vége 3"), expected, "deleted on A, edited on B")

    # A card deleted and synced, then saved again with the same values on
    # one side while the other adds: the old deletion does not take it.
    change(b, "-" + common[4], "+" + card("B vége 4"))
    expected.remove(common[4])
    expected.append(card("B vége 4"))
    wait_for("the deletion on both sides", lambda: settled(expected))
    expected += [common[4], card("B más 5"), card("A vége 5"), card("B vége 5")]
    apart(["+" + common[4]], ["+" + card("B más 5")], card("A vége 5"), card("B vége 5"),
          expected, "a deleted card saved again")
    print(f"both sides hold the {len(expected)} expected cards")
    check_nothing_in_the_clear(a, b)


try:
    main()
finally:
    clean_up()
