#!/usr/bin/python3
"""One register kept on two machines by Syncthing, both sides saving at once.

Two Syncthing instances on the loopback interface (no discovery, relays or
NAT) keep folders "A" and "B" in step. Each side saves cards through the
program's own save path (save_cards); the running program watches A. While
the two instances are paused, each side saves ten cards, so Syncthing keeps
one side's file and turns the other into a conflict copy; then both save at
once while connected; then a 300k-card register is saved five times while
both rescan. After each step both folders hold every card, and no conflict
copy and no copy of the program's saves is left. Syncthing's own temporaries
(".syncthing.*.tmp", kept for a day when it gives up a fetch because the
local file changed meanwhile, which a loaded machine may see at any step)
are Syncthing's, not the program's, and allowed at every step.

Usage: test_syncthing.py SAVE_CARDS CHIPNOTE [--locked OPEN_LOCKED]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from syncpair import (HISTORY, REGISTER, append_cards, check_nothing_in_the_clear,  # noqa: E402
                      clean_up, fail, is_syncthing_temporary, start_pair, start_program_in,
                      wait_for, work)

SAVE_CARDS, CHIPNOTE = sys.argv[1], sys.argv[2]


def save_cards(instance, prefix, count):
    return subprocess.Popen([SAVE_CARDS, instance.register, prefix, str(count)])


def main():
    a, b = start_pair()
    a.names_expected = sorted([HISTORY, ".stfolder", ".stignore", "chipnote", REGISTER])
    b.names_expected = sorted([HISTORY, ".stfolder", ".stignore", REGISTER])

    def settled(expected):
        if program and program.poll() is not None:
            fail(f"the program ended with {program.returncode}")
        cards_a = a.cards()
        if not (len(cards_a) == len(expected) and b.cards() == cards_a
                and sorted(cards_a) == sorted(expected)):
            return False
        names_a = [name for name in a.names() if not is_syncthing_temporary(name)]
        names_b = [name for name in b.names() if not is_syncthing_temporary(name)]
        return (names_a == a.names_expected and names_b == b.names_expected
                and a.idle() and b.idle())

    def card_names(prefix, count):
        return [f"{prefix}-{i},1,2,3,4,5" for i in range(1, count + 1)]

    program = None

    # One side saves, the other receives, then the program starts on A.
    if save_cards(a, "base", 20).wait() != 0:
        fail("saving on A")
    program = start_program_in(a, CHIPNOTE)
    expected = card_names("base", 20)
    wait_for("20 cards on both sides", lambda: settled(expected))

    # Both sides save ten cards at once while they cannot see each other:
    # B's instance is stopped meanwhile, as on a machine that is offline.
    b.stop()
    savers = [save_cards(a, "a", 10), save_cards(b, "b", 10)]
    if any(saver.wait() != 0 for saver in savers):
        fail("saving on both sides")
    b.start()
    expected += card_names("a", 10) + card_names("b", 10)
    wait_for("all 40 cards on both sides and no conflict copy", lambda: settled(expected))

    # Both sides save at once while connected, card by card.
    savers = [save_cards(a, "e", 10), save_cards(b, "f", 10)]
    if any(saver.wait() != 0 for saver in savers):
        fail("saving on both sides while connected")
    expected += card_names("e", 10) + card_names("f", 10)
    wait_for("60 cards on both sides", lambda: settled(expected))

    # A later save on B reaches A, and nothing comes back that was merged.
    if save_cards(b, "c", 1).wait() != 0:
        fail("saving on B")
    expected += card_names("c", 1)
    wait_for("61 cards on both sides", lambda: settled(expected))

    # A large register saved again and again while both instances rescan
    # every two seconds: no half-written copy is ever seen and fetched.
    bulk = [f"bulk-{i:06},{i % 10000:04},5678,12345678,87654321,89360{i:014}"
            for i in range(300000)]
    append_cards(a.register, bulk, work)
    if save_cards(a, "d", 5).wait() != 0:
        fail("saving the large register on A")
    expected += bulk + card_names("d", 5)
    wait_for("the large register on both sides", lambda: settled(expected), 180)
    print(f"both sides hold {len(expected)} cards")
    check_nothing_in_the_clear(a, b)


try:
    main()
finally:
    clean_up()
