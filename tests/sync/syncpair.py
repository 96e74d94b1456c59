"""Syncthing instances on the loopback interface (no discovery, relays or
NAT) keeping folders "A", "B" (and more) in step, all connected to each
other, for the tests that drive them, and the real program started beside
a register under the tests' own X server. The register is plain or locked
(registerfiles: `--locked OPEN_LOCKED` after a test's own arguments);
locked, each test ends with check_nothing_in_the_clear().
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from registerfiles import (HISTORY, LOCKED, PASSPHRASE, REGISTER, SUFFIX,  # noqa: E402,F401
                           UnreadableRegister, append_cards, cards_of, remember_changes,
                           unsealed_problems)

FOLDER_ID = "chipnote-register"
API_KEY = "chipnote-test-key"
work = tempfile.mkdtemp(prefix="chipnote sync ")
processes = []
if LOCKED:
    # What the program and the tools keep on this machine when no state
    # folder of a machine's own is given them: searched at the end too.
    os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")

instances = []


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    for instance in instances:
        try:
            cards = instance.cards()
        except UnreadableRegister as error:
            print(f"{instance.name}: {instance.names()}, {error}", file=sys.stderr)
            continue
        prefixes = sorted({card.split("-")[0] for card in cards})
        print(f"{instance.name}: {instance.names()}, {len(cards)} cards"
              f" from {prefixes}", file=sys.stderr)
    for log in [instance.name.lower() + ".log" for instance in instances] + ["app.log"]:
        path = os.path.join(work, log)
        if os.path.exists(path):
            print(f"--- {log} (end)", file=sys.stderr)
            with open(path, errors="replace") as f:
                lines = [line for line in f if "Hello" not in line]
                print("".join(lines[-40:]), file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Instance:
    def __init__(self, name):
        self.name = name
        self.home = os.path.join(work, "home " + name)
        self.folder = os.path.join(work, name)
        self.register = os.path.join(self.folder, REGISTER)
        # this machine's own state, outside the synced folder
        self.state_home = os.path.join(self.home, "state")
        self.gui_port, self.listen_port = free_port(), free_port()
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, ".stignore"), "w") as f:
            f.write("/chipnote\n")  # the program itself, copied beside the register
        subprocess.run(["syncthing", "generate", "--home=" + self.home, "--no-default-folder"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.device_id = subprocess.run(
            ["syncthing", "serve", "--home=" + self.home, "--device-id"],
            check=True, capture_output=True, text=True).stdout.strip()

    def configure(self, *peers):
        path = os.path.join(self.home, "config.xml")
        config = ET.parse(path)
        root = config.getroot()
        gui = root.find("gui")
        gui.find("address").text = f"127.0.0.1:{self.gui_port}"
        gui.find("apikey").text = API_KEY
        options = root.find("options")
        for key, value in {
            "listenAddress": f"tcp://127.0.0.1:{self.listen_port}",
            "globalAnnounceEnabled": "false", "localAnnounceEnabled": "false",
            "relaysEnabled": "false", "natEnabled": "false", "urAccepted": "-1",
            "autoUpgradeIntervalH": "0", "crashReportingEnabled": "false",
            "startBrowser": "false", "reconnectionIntervalS": "2",
        }.items():
            options.find(key).text = value
        for peer in peers:
            device = ET.SubElement(root, "device", id=peer.device_id, name=peer.name,
                                   compression="metadata", introducer="false")
            ET.SubElement(device, "address").text = f"tcp://127.0.0.1:{peer.listen_port}"
        folder = ET.SubElement(root, "folder", id=FOLDER_ID, label="Chipnote", path=self.folder,
                               type="sendreceive", rescanIntervalS="2", fsWatcherEnabled="true",
                               fsWatcherDelayS="1")
        for device in (self, *peers):
            ET.SubElement(folder, "device", id=device.device_id)
        # Syncthing's own default, which a folder written by hand would lack
        ET.SubElement(folder, "maxConflicts").text = "10"
        config.write(path)

    def start(self):
        log = open(os.path.join(work, self.name.lower() + ".log"), "a")
        env = dict(os.environ, HOME=self.home, STNODEFAULTFOLDER="1", STNOUPGRADE="1")
        self.process = subprocess.Popen(
            ["syncthing", "serve", "--home=" + self.home, "--no-browser", "--no-restart"],
            stdout=log, stderr=subprocess.STDOUT, env=env)
        processes.append(self.process)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)

    def rest(self, path, method="GET", body=None):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.gui_port}{path}", method=method,
            headers={"X-API-Key": API_KEY, "Content-Type": "application/json"},
            data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(request, timeout=5) as response:
            answer = response.read()
            return json.loads(answer) if answer else None

    def pause_folder(self, paused=True):
        """The folder paused (neither scanned nor synced), the connections kept."""
        self.rest(f"/rest/config/folders/{FOLDER_ID}", "PATCH", {"paused": paused})

    def folder_paused(self):
        """Paused and stopped: no scan or pull runs any more."""
        if not self.rest(f"/rest/config/folders/{FOLDER_ID}")["paused"]:
            return False
        return self.rest(f"/rest/db/status?folder={FOLDER_ID}")["state"] in ("", "paused")

    def connected_to(self, peer):
        try:
            connections = self.rest("/rest/system/connections")["connections"]
        except OSError:
            return False
        return connections.get(peer.device_id, {}).get("connected", False)

    def idle(self):
        status = self.rest(f"/rest/db/status?folder={FOLDER_ID}")
        return status["state"] == "idle" and status["needTotalItems"] == 0

    def names(self):
        return sorted(os.listdir(self.folder))

    def cards(self):
        return cards_of(self.register)


def card(name, pin1="0000"):
    """A whole card from its name (and PIN1)."""
    return f"{name},{pin1},1111,12345678,87654321,8936300000000000000"


def change_cards(change_cards_tool, machine, *changes):
    """Changes the machine's register through the program's save path, with
    the machine's own state folder."""
    env = dict(os.environ, XDG_STATE_HOME=machine.state_home)
    remember_changes(changes)
    result = subprocess.run([change_cards_tool, machine.register, *changes],
                            capture_output=True, text=True, env=env)
    if result.returncode != 0:
        fail(f"changing {machine.name}: {changes}: {result.stderr.strip()}")


def is_syncthing_temporary(name):
    """Syncthing's temporary of a fetch, unless what it fetched is a leftover
    copy of the program's saves or a conflict copy: those still count."""
    if not (name.startswith(".syncthing.") and name.endswith(".tmp")):
        return False
    fetched = name[len(".syncthing."):-len(".tmp")]
    return "chipnote-save-" not in fetched and "sync-conflict" not in fetched


display = None


def start_display():
    """The tests' own X server, started once; its display name."""
    global display
    if display:
        return display
    display_file = os.path.join(work, "display")
    with open(display_file, "w") as display_out:
        processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(display_out.fileno()), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"],
            pass_fds=(display_out.fileno(),), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))

    def display_number():
        with open(display_file) as f:
            return f.read()
    wait_for("the X server", lambda: display_number().endswith("\n"), 30)
    name = ":" + display_number().strip()
    wait_for("the X server to answer", lambda: subprocess.run(
        ["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=name),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 30)
    display = name
    return display


def start_program_in(instance, chipnote, own_state=False):
    """The real program beside the instance's register, under the X server;
    with own_state, keeping its state in the instance's state folder, as
    change_cards runs given XDG_STATE_HOME=instance.state_home do. Started
    again after it ended, it is the same program, logging on."""
    env = dict(os.environ, DISPLAY=start_display(), XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    env.pop("QT_QPA_PLATFORM", None)
    if own_state:
        env["XDG_STATE_HOME"] = instance.state_home
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    program = os.path.join(instance.folder, "chipnote")
    if not os.path.exists(program):
        shutil.copy(chipnote, program)
    log = open(os.path.join(work, "app.log"), "a")
    processes.append(subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT))
    if LOCKED:
        answer_passphrase_dialog(env["DISPLAY"], PASSPHRASE, processes[-1])
    return processes[-1]


# The window the program asks for the passphrase in at start, by name (an
# xdotool pattern). The main window is named alike: the dialog is told by
# being the first of the program's windows shown (the list window comes
# once the register is open).
PASSPHRASE_DIALOG_NAME = "^Chipnote$"


def answer_passphrase_dialog(display, passphrase, program):
    """Types the passphrase into the program's dialog once it is shown, as
    a user does (the pointer over it: there is no window manager to give
    it the focus), presses Enter, and waits until the dialog is gone."""
    env = dict(os.environ, DISPLAY=display)

    def xdotool(*arguments):
        return subprocess.run(["xdotool", *arguments], env=env, capture_output=True, text=True)

    def shown():
        if program.poll() is not None:
            fail(f"the program ended with {program.returncode} before asking for the passphrase")
        return xdotool("search", "--onlyvisible", "--pid", str(program.pid),
                       "--name", PASSPHRASE_DIALOG_NAME).stdout.split()

    wait_for("the passphrase dialog", shown, 60)
    dialog = shown()[0]
    for step in (["mousemove", "--window", dialog, "20", "20"],
                 ["type", "--delay", "40", passphrase], ["key", "Return"]):
        if xdotool(*step).returncode != 0:
            fail(f"answering the passphrase dialog: xdotool {step[0]} failed")
    wait_for("the passphrase dialog to close", lambda: dialog not in xdotool(
        "search", "--onlyvisible", "--pid", str(program.pid)).stdout.split(), 60)


def start_instances(*names):
    """The instances configured, started and all connected to each other."""
    started = [Instance(name) for name in names]
    instances.extend(started)
    for instance in started:
        instance.configure(*(peer for peer in started if peer is not instance))
    for instance in started:
        instance.start()
    wait_for(f"the {len(started)} instances to connect", lambda: all_connected(started))
    return started


def all_connected(group):
    return all(instance.connected_to(peer) for instance in group
               for peer in group if peer is not instance)


def nothing_left_to_sync(machines):
    """All connected, idle, and none needs an item or a deletion from
    another; False too while an instance is too busy to answer in time."""
    try:
        if not all_connected(machines) or not all(machine.idle() for machine in machines):
            return False
        for machine in machines:
            for peer in machines:
                if peer is not machine:
                    completion = machine.rest(
                        f"/rest/db/completion?folder={FOLDER_ID}&device={peer.device_id}")
                    if completion["needItems"] != 0 or completion["needDeletes"] != 0:
                        return False
    except OSError:
        return False
    return True


def start_pair():
    """Both instances configured, started and connected."""
    return tuple(start_instances("A", "B"))


def check_nothing_in_the_clear(*machines):
    """Locked: no card's codes in the clear in the machines' synced and
    own folders, nor in what the tools kept on this machine, and no plain
    register left there. Fails naming each file."""
    if not LOCKED:
        return
    folders = [folder for machine in machines for folder in (machine.folder, machine.home)]
    problems = unsealed_problems(folders + [os.environ["XDG_STATE_HOME"]])
    if problems:
        fail("shown in the clear:\n  " + "\n  ".join(problems))
    print(f"ok: no card in the clear in {len(folders) + 1} folders", flush=True)


def clean_up():
    for process in reversed(processes):
        process.terminate()
    for process in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
    if not os.environ.get("CHIPNOTE_KEEP_WORK"):
        shutil.rmtree(work, ignore_errors=True)
