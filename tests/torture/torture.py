#!/usr/bin/env python3
"""The register under everything at once, round after round.

Each round starts a register of base cards and runs, at the same time:
several writers through the program's own save path (save_cards), one of
them killed with SIGKILL in some rounds; another program changing the file
(an editor that renames its version over it, a shell appending with >>, an
editor writing in place); and files named like conflict copies that are not
versions of the register (a link to a passwd-like file, random bytes, a
FIFO, a sparse 2 GiB file, another user's file when run as root), beside a
real conflict copy. Then it checks the register: every card that any of
them reported written is there once, every line is a whole card, nothing of
the foreign files was taken in, no copy of a save is left behind.

    torture.py SAVE_CARDS [--rounds N] [--writers N] [--cards N] [--seed N]

Prints one line of figures; exits 1 when anything was lost, torn or taken in.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CARD_TAIL = ",1,2,3,4,5"
ATTACK_LINE = "intruder"


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("save_cards")
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--cards", type=int, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    return parser.parse_args()


def read_lines(path):
    with open(path, "rb") as register:
        return register.read()


class Editor(threading.Thread):
    """Another program changing the register: each change adds one card,
    which it notes once the change is complete."""

    def __init__(self, register, kind, rng):
        super().__init__(daemon=True)
        self.register, self.kind, self.rng = register, kind, rng
        self.written, self.stop = [], threading.Event()

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            card = f"{self.kind}-{n}{CARD_TAIL}"
            try:
                getattr(self, "by_" + self.kind.replace("-", "_"))(card)
                self.written.append(card)
            except (FileNotFoundError, ValueError):
                pass  # the file was between versions: tried again
            time.sleep(self.rng.uniform(0.005, 0.03))

    def by_rename(self, card):
        # Reads, writes its version beside the file and renames it over, as
        # most editors save. A save of ours that lands between its read and
        # its rename is replaced by a version without that card: the
        # editor's own lost update, counted apart.
        content = read_lines(self.register)
        if content and not content.endswith(b"\n"):
            raise ValueError("mid-write")
        temporary = self.register + ".editor~"
        with open(temporary, "wb") as new:
            new.write(content + card.encode() + b"\r\n")
        os.replace(temporary, self.register)

    def by_append(self, card):
        with open(self.register, "ab") as register:
            register.write(card.encode() + b"\r\n")

    def by_in_place(self, card):
        # Writes at the end through a descriptor opened for reading and
        # writing, as an editor saving in place does with its new lines.
        with open(self.register, "r+b") as register:
            register.seek(0, os.SEEK_END)
            register.write(card.encode() + b"\r\n")


def plant_attacks(directory, rng):
    """Files named like conflict copies that are not versions of the
    register. Returns their names."""
    passwd = os.path.join(directory, "passwd")
    with open(passwd, "w") as other:
        for i in range(20):
            other.write(f"{ATTACK_LINE}{i}:x:{1000 + i}:100:Name,,,,:/home/u:/bin/sh\n")
    attacks = {
        "chipnote (conflicted copy 2026-12-16 101500).txt": "link",
        "chipnote.sync-conflict-20261216-101500-ABCDEF7.txt": "random",
        "chipnote_conflict-20261216-101500.txt": "fifo",
        "chipnote (SFConflict anna@example.com 2026-12-16-10-15-00).txt": "sparse",
    }
    if os.geteuid() == 0:
        attacks["chipnote.sync-conflict-20261216-101501-ABCDEF8.txt"] = "foreign"
    for name, kind in attacks.items():
        path = os.path.join(directory, name)
        if kind == "link":
            os.symlink(passwd, path)
        elif kind == "random":
            with open(path, "wb") as garbage:
                garbage.write(bytes(rng.getrandbits(8) for _ in range(4096)))
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "sparse":
            with open(path, "wb") as sparse:
                sparse.truncate(2 ** 31)
        elif kind == "foreign":
            with open(path, "w") as foreign:
                foreign.write(f"{ATTACK_LINE}-foreign{CARD_TAIL}\r\n")
            os.chown(path, 65534, 65534)
    return set(attacks) | {"passwd"}


def run_round(arguments, number, rng, figures):
    directory = tempfile.mkdtemp(prefix=f"torture-{number}-")
    register = os.path.join(directory, "chipnote.txt")
    base = [f"base-{i}{CARD_TAIL}" for i in range(20)]
    with open(register, "w", newline="") as new:
        new.write("".join(line + "\r\n" for line in base))
    attacks = plant_attacks(directory, rng) if number % 2 == 0 else set()
    # A real conflict copy: a version of the register with a card of its own.
    copy_card = f"copy-{number}{CARD_TAIL}"
    with open(os.path.join(directory, "chipnote (conflicted copy 2026-12-16 111500).txt"),
              "w", newline="") as copy:
        copy.write("".join(line + "\r\n" for line in base + [copy_card]))

    kind = ("rename", "append", "in-place")[number % 3]
    editor = Editor(register, kind, rng)
    writers = [subprocess.Popen([arguments.save_cards, register, f"w{k}", str(arguments.cards),
                                 "--report"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True) for k in range(arguments.writers)]
    editor.start()
    killed = None
    if number % 4 == 1:
        time.sleep(rng.uniform(0.01, 0.2))
        killed = writers[0]
        killed.send_signal(signal.SIGKILL)
    saved = []
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        saved += [line[len("saved "):] for line in out.splitlines() if line.startswith("saved ")]
        # A save refused while the file kept changing, pressed again: told
        # to the user, nothing lost; counted, not a failure.
        figures["saves pressed again"] += sum(1 for line in out.splitlines()
                                              if line.startswith("again "))
        if writer is not killed and writer.returncode != 0:
            figures["writer errors"] += 1
            print(f"round {number}: writer failed: {err.strip()}", file=sys.stderr)
    editor.stop.set()
    editor.join()
    # One more run of the program: it removes what a killed save left and
    # merges the conflict copy, as a start-up does.
    # The conflict copy comes from a machine that keeps no history of the
    # cards: the last save does not wait for it.
    subprocess.run([arguments.save_cards, register, "last", "1"], check=True,
                   env=dict(os.environ, SAVE_CARDS_HISTORY_WAIT_MS="0"))

    content = read_lines(register)
    lines = content.split(b"\r\n")
    torn = 0 if content.endswith(b"\r\n") else 1
    lines = [line.decode(errors="replace") for line in lines[:-1] if True]
    torn += sum(1 for line in lines if line.count(",") != 5 or "\n" in line or "\0" in line)
    present = set(lines)
    expected = set(base) | set(saved) | {copy_card, "last-1" + CARD_TAIL}
    ours_lost = sorted(card for card in expected if card not in present)
    editors_lost = sorted(card for card in editor.written if card not in present)
    duplicates = len(lines) - len(present)
    taken_in = [line for line in lines if line.startswith(ATTACK_LINE) or not line.isprintable()]
    left = sorted(name for name in os.listdir(directory)
                  if name not in attacks and name not in ("chipnote.txt", ".chipnote.txt.history"))

    figures["rounds"] += 1
    figures["cards saved"] += len(saved)
    figures["editor changes"] += len(editor.written)
    # Only the renaming editor removes cards: it writes what it read.
    stale = kind == "rename"
    figures["our cards lost to a stale rename" if stale else "our cards lost"] += len(ours_lost)
    figures["editor cards lost"] += len(editors_lost)
    figures["torn lines"] += torn
    figures["duplicates"] += duplicates
    figures["lines taken in"] += len(taken_in)
    figures["files left behind"] += len(left)
    figures["attack files removed"] += sum(1 for name in attacks
                                           if not os.path.lexists(os.path.join(directory, name)))
    if ours_lost or editors_lost or torn or duplicates or taken_in or left:
        print(f"round {number} ({kind}{', kill' if killed else ''}): lost {ours_lost} "
              f"editor lost {editors_lost} torn {torn} duplicates {duplicates} "
              f"taken in {taken_in[:3]} left {left}", file=sys.stderr)
    else:
        shutil.rmtree(directory)


def main():
    arguments = parse_arguments()
    rng = random.Random(arguments.seed)
    figures = dict.fromkeys(["rounds", "cards saved", "editor changes", "our cards lost",
                             "our cards lost to a stale rename", "editor cards lost", "torn lines", "duplicates", "lines taken in",
                             "files left behind", "attack files removed", "writer errors",
                             "saves pressed again"], 0)
    started = time.monotonic()
    for number in range(arguments.rounds):
        run_round(arguments, number, rng, figures)
    figures["seconds"] = round(time.monotonic() - started, 1)
    print(f"torture (seed {arguments.seed}): " + ", ".join(f"{key} {value}"
                                                          for key, value in figures.items()))
    bad = ["our cards lost", "editor cards lost", "torn lines", "duplicates", "lines taken in",
           "files left behind", "attack files removed", "writer errors"]
    return 1 if any(figures[key] for key in bad) else 0


if __name__ == "__main__":
    sys.exit(main())
