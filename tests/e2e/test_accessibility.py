#!/usr/bin/python3
"""The real program read as a screen reader reads it, through AT-SPI.

Run inside its own D-Bus session with an X server, a window manager and
Orca (accessibility.sh starts them, Orca through orca_answering_late.py).
The keyboard is driven with xdotool; what a screen reader would be told is
read from the accessibility bus: the focus events, and the names and
states of what they name. Orca listens to the keys as it does for a user,
so the program gets them as Qt's accessibility bridge passes them on:
after Orca's answer, or replayed by the bridge when Orca answers late.

Usage: test_accessibility.py CHIPNOTE ORCA_STATE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

CHIPNOTE = sys.argv[1]
ORCA_STATE = sys.argv[2]  # see orca_answering_late.py
work = tempfile.mkdtemp(prefix="chipnote a11y ")
focus_events = []  # (role, name, states) of each object that gained the focus
focused_objects = []  # the objects themselves, in the same order
# What the bus delivered, in order: ("activate", window name) for a window's
# activation, ("focus", (role, name, states), object path) for a focus gain.
timeline = []


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    print("focus events:", *focus_events, sep="\n  ", file=sys.stderr)
    sys.exit(1)


def pump(seconds):
    """Lets the accessibility bus deliver its events for a while."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def describe(accessible):
    states = accessible.getState()
    return (accessible.getRoleName(), accessible.name,
            {name for name, state in (("editable", pyatspi.STATE_EDITABLE),
                                      ("focused", pyatspi.STATE_FOCUSED),
                                      ("selected", pyatspi.STATE_SELECTED))
             if states.contains(state)})


def on_focus(event):
    if event.detail1 == 1:
        try:
            described = describe(event.source)
        except Exception:  # gone before it could be read
            return
        focus_events.append(described)
        focused_objects.append(event.source)
        timeline.append(("focus", described, event.source.path))


def on_activate(event):
    timeline.append(("activate", event.source.name))


def on_text(event):
    try:
        timeline.append(("text", event.type, event.source.path))
    except Exception:  # gone before it could be read
        pass


def keys(*names):
    focus_events.clear()
    timeline.clear()
    subprocess.run(["xdotool", "key", "--delay", "150", *names], check=True)
    pump(1.5)


def application():
    for _ in range(100):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "chipnote":
                return app
        pump(0.1)
    fail("the program is not on the accessibility bus")


def find(root, role, name=None):
    """The first descendant with the role (and name)."""
    def matches(accessible):
        return accessible.getRoleName() == role and (name is None or accessible.name == name)
    found = pyatspi.findDescendant(root, matches, True)
    if found is None:
        fail(f"no {role} {name or ''} in the program")
    return found


def value_cells(app):
    """The record window's value cells, by the label of their row."""
    table = find(app, "table", "Kártya")
    cells = {}
    for row in range(table.queryTable().nRows):
        label = table.queryTable().getRowDescription(row)
        cells[label] = table.queryTable().getAccessibleAt(row, 1)
    return cells


def last_focus(expected, state=None):
    """The last focus event; waits for one whose role and name are
    `expected` (and in `state`, when given) as long as a loaded machine
    takes to deliver it."""
    for _ in range(600):
        if focus_events and focus_events[-1][:2] == expected and (
                state is None or state in focus_events[-1][2]):
            break
        pump(0.1)
    if not focus_events:
        fail("no focus event")
    return focus_events[-1]


def wait_until_active(app):
    """Keys go to the active window: the list window, once the window
    manager has given it the focus. A window manager that started after
    the window was shown (a loaded machine) may not give it the focus by
    itself: then it is asked to, as a user's click would."""
    for attempt in range(150):
        frames = [app.getChildAtIndex(i) for i in range(app.childCount)]
        if any(frame is not None and frame.getState().contains(pyatspi.STATE_ACTIVE)
               for frame in frames):
            return
        if attempt % 20 == 19:
            # Activated through the window manager, and given the keyboard
            # directly, which the program takes for its activation too.
            for command in ("windowactivate", "windowfocus"):
                subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Chipnote$",
                                command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pump(0.1)
    frames = [app.getChildAtIndex(i) for i in range(app.childCount)]
    states = [(f.name, [pyatspi.stateToString(s) for s in f.getState().getStates()])
              for f in frames if f is not None]
    fail(f"the list window never became active: {states}")


def focus_after_activation(what, expected):
    """The focus that followed the last window activation: a screen reader
    presents a focus event that came before it as the window alone. Waits
    for the activation and for the focus `expected` (role and name) after
    it, as long as a loaded machine takes to deliver them; the last focus
    after the activation is returned then, or once nothing more comes."""
    def after_activation():
        activations = [i for i, entry in enumerate(timeline) if entry[0] == "activate"]
        if not activations:
            return None
        return [entry for entry in timeline[activations[-1]:] if entry[0] == "focus"]
    for _ in range(600):
        after = after_activation()
        if after and after[-1][1][:2] == expected:
            return after[-1][1]
        pump(0.1)
    after = after_activation()
    if after is None:
        fail(f"{what}: no window was activated: {timeline}")
    if not after:
        fail(f"{what}: nothing was focused after the window's activation: {timeline}")
    return after[-1][1]


def wait_for_orca():
    for _ in range(300):
        if os.path.exists(os.path.join(ORCA_STATE, "listening")):
            return
        pump(0.1)
    fail("Orca never listened to the keys")


def main():
    program = os.path.join(work, "chipnote")
    shutil.copy(CHIPNOTE, program)
    with open(os.path.join(work, "chipnote.txt"), "wb") as f:
        f.write(b"b,1111,2222,3333,4444,5555\r\nd,6666,,,,\r\n")
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    wait_for_orca()
    app_process = subprocess.Popen([program], cwd=work, env=env)
    try:
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        pyatspi.Registry.registerEventListener(on_activate, "window:activate")
        pyatspi.Registry.registerEventListener(
            on_text, "object:text-caret-moved", "object:text-changed:insert")
        app = application()
        wait_until_active(app)
        pump(2)

        # At start-up the list's selected entry is where the user is.
        focused = focus_after_activation("start-up", ("list item", "b"))
        if focused[:2] != ("list item", "b"):
            fail(f"at start-up the focus is on {focused}, not the first entry")

        # View mode ("Rekord"): the values are there to read, not to edit.
        keys("alt+r")
        focused = last_focus(("table cell", "b"))
        if focused[:2] != ("table cell", "b"):
            fail(f"the record window opens on {focused}, not the phone number's cell")
        cells = value_cells(app)
        if set(cells) != {"SIM szám", "Telefonszám", "PIN1", "PIN2", "PUK1", "PUK2"}:
            fail(f"rows are {sorted(cells)}")
        if any(describe(cell)[2] & {"editable"} for cell in cells.values()):
            fail("a cell is editable in view mode")

        # "Szerkeszt" (Alt+S, the focus staying in the grid) switches to edit
        # mode, and the cell where the user is is announced again, now
        # editable, as an object the screen reader does not present already.
        viewed_path = timeline[-1][2]
        keys("alt+s")
        focused = last_focus(("table cell", "b"), "editable")
        if focused[:2] != ("table cell", "b") or "editable" not in focused[2]:
            fail(f"switching to edit mode announced {focused}")
        if timeline[-1][2] == viewed_path:
            fail("edit mode announced the very cell object already presented")
        cells = value_cells(app)
        if not all("editable" in describe(cell)[2] for cell in cells.values()):
            fail("a value cell is not editable in edit mode")

        # An open cell editor is named by its row's label, and is focused
        # before it is filled: a screen reader takes an editor's text events
        # for its arrival, unnamed, and then passes over its focus event.
        keys("Down", "F2")
        focused = last_focus(("text", "PIN1"))
        if focused[:2] != ("text", "PIN1"):
            fail(f"the PIN1 editor is announced as {focused}")
        editor = [entry for entry in timeline if entry[:2] == ("text", "object:text-changed:insert")
                  or (entry[0] == "focus" and entry[1][0] == "text")]
        if not editor or editor[0][0] != "focus":
            fail(f"the editor was filled before its focus: {editor}")
        # A screen reader reads the line at the caret: the whole value.
        text = focused_objects[-1].queryText()
        line = text.getTextAtOffset(text.caretOffset, pyatspi.TEXT_BOUNDARY_LINE_START)
        if line[0] != "1111" or text.getNSelections() != 1:
            fail(f"the editor reads {line!r} at caret {text.caretOffset}, "
                 f"{text.getNSelections()} selections")
        # Orca joins the runs of text attributes into what it speaks: runs
        # that end where they start make it leave the last character out.
        run = text.getAttributeRun(0, False)
        if (run[1], run[2]) != (0, 4):
            fail(f"the editor's text attributes run {run[1]}-{run[2]}, not over its value")

        # A refused value: after the message's OK the cell is where the user
        # is, and is named again, however Ment was pressed. With Orca
        # answering late the bridge replays the Alt of Alt+M after the
        # shortcut has used it, and the menu bar takes it for Alt alone.
        keys("Escape", "comma", "Return")
        late = os.path.join(ORCA_STATE, "late")
        for how, press, orca_late in (("Alt+M", ["alt+m"], False),
                                      ("Alt+M, Orca answering late", ["alt+m"], True),
                                      ("Tab and Space", ["Tab", "space"], False)):
            if orca_late:
                open(late, "w", encoding="utf-8").close()
            keys(*press)
            focused = last_focus(("push button", "OK"))
            if focused[:2] != ("push button", "OK"):
                fail(f"Ment by {how} put the focus on {focused}, not the message's OK")
            keys("Return")
            focused = focus_after_activation(f"after the message of Ment by {how}",
                                             ("table cell", ","))
            if focused[:2] != ("table cell", ","):
                fail(f"after the message of Ment by {how} the focus is on {focused}")
            # The keys go where the focus is said to be: Down moves to PIN2.
            keys("Down")
            focused = last_focus(("table cell", "2222"))
            if focused[:2] != ("table cell", "2222"):
                fail(f"Down after the message of Ment by {how} went to {focused}")
            keys("Up")
            if orca_late:
                os.remove(late)

        # Closing the window puts the focus on the selected entry itself.
        keys("Escape")
        focused = focus_after_activation("after the record window", ("list item", "b"))
        if focused[:2] != ("list item", "b"):
            fail(f"after the window closed the focus went to {focused}")

        # So does closing the about window with Escape.
        keys("alt+f", "n")
        keys("Escape")
        focused = focus_after_activation("after the about window", ("list item", "b"))
        if focused[:2] != ("list item", "b"):
            fail(f"after the about window the focus went to {focused}")
        app_process.terminate()
        app_process.wait(timeout=10)
        app_process = start_locked(program, env)
        print("2 passed, 0 failed")
    finally:
        app_process.terminate()
        app_process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def typed(text):
    focus_events.clear()
    timeline.clear()
    subprocess.run(["xdotool", "type", "--delay", "60", text], check=True)
    pump(1)


def start_locked(program, env):
    """The register locked from the command line, then the program started:
    the passphrase dialog's field is where the user is, named by its label,
    and gives the screen reader no character of what is typed; a wrong
    passphrase returns the focus to it; the right one opens the list."""
    locked = subprocess.run([program, "--lock"], cwd=work, input="titok 42\ntitok 42\n",
                            capture_output=True, text=True, env=env)
    if locked.returncode != 0 or not os.path.exists(os.path.join(work, "chipnote.locked")):
        fail(f"--lock ended with {locked.returncode}: {locked.stderr.strip()}")
    focus_events.clear()
    focused_objects.clear()
    timeline.clear()
    app_process = subprocess.Popen([program], cwd=work, env=env)
    application()
    focused = focus_after_activation("the passphrase dialog", ("password text", "Jelmondat:"))
    if focused[:2] != ("password text", "Jelmondat:"):
        fail(f"the passphrase dialog opens on {focused}, not its named field")
    field = focused_objects[-1]
    typed("rossz")
    try:
        text = field.queryText()
        shown = text.getText(0, text.characterCount)
    except NotImplementedError:  # no text at all: the toolkit's way for a password
        shown = ""
    shown += field.name + field.description
    if "ross" in shown or any("ross" in str(entry) for entry in timeline):
        fail(f"the passphrase field gives the screen reader {shown!r}")
    keys("Return")
    focused = last_focus(("password text", "Jelmondat:"))
    if focused[:2] != ("password text", "Jelmondat:"):
        fail(f"after a wrong passphrase the focus went to {focused}")
    typed("titok 42")
    keys("Return")
    focused = focus_after_activation("after the passphrase", ("list item", "b"))
    if focused[:2] != ("list item", "b"):
        fail(f"after the passphrase the focus is on {focused}, not the first entry")
    return app_process


main()
