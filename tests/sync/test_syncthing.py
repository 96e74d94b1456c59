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

Usage: test_syncthing.py SAVE_CARDS CHIPNOTE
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

SAVE_CARDS, CHIPNOTE = sys.argv[1], sys.argv[2]
FOLDER_ID = "chipnote-register"
API_KEY = "chipnote-test-key"
work = tempfile.mkdtemp(prefix="chipnote sync ")
processes = []


instances = []


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    for instance in instances:
        prefixes = sorted({card.split("-")[0] for card in instance.cards()})
        print(f"{instance.name}: {instance.names()}, {len(instance.cards())} cards"
              f" from {prefixes}", file=sys.stderr)
    for log in ("a.log", "b.log", "app.log"):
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
        self.register = os.path.join(self.folder, "chipnote.txt")
        self.gui_port, self.listen_port = free_port(), free_port()
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, ".stignore"), "w") as f:
            f.write("/chipnote\n")  # the program itself, copied beside the register
        subprocess.run(["syncthing", "generate", "--home=" + self.home, "--no-default-folder"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.device_id = subprocess.run(
            ["syncthing", "serve", "--home=" + self.home, "--device-id"],
            check=True, capture_output=True, text=True).stdout.strip()

    def configure(self, peer):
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
        device = ET.SubElement(root, "device", id=peer.device_id, name=peer.name,
                               compression="metadata", introducer="false")
        ET.SubElement(device, "address").text = f"tcp://127.0.0.1:{peer.listen_port}"
        folder = ET.SubElement(root, "folder", id=FOLDER_ID, label="Chipnote", path=self.folder,
                               type="sendreceive", rescanIntervalS="2", fsWatcherEnabled="true",
                               fsWatcherDelayS="1")
        ET.SubElement(folder, "device", id=self.device_id)
        ET.SubElement(folder, "device", id=peer.device_id)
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

    def rest(self, path, method="GET"):
        request = urllib.request.Request(f"http://127.0.0.1:{self.gui_port}{path}",
                                         method=method, headers={"X-API-Key": API_KEY})
        with urllib.request.urlopen(request, timeout=5) as response:
            body = response.read()
            return json.loads(body) if body else None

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
        try:
            with open(self.register, "rb") as f:
                return f.read().decode().split("\r\n")[:-1]
        except FileNotFoundError:
            return []


def is_syncthing_temporary(name):
    """Syncthing's temporary of a fetch, unless what it fetched is a leftover
    copy of the program's saves or a conflict copy: those still count."""
    if not (name.startswith(".syncthing.") and name.endswith(".tmp")):
        return False
    fetched = name[len(".syncthing."):-len(".tmp")]
    return "chipnote-save-" not in fetched and "sync-conflict" not in fetched


def save_cards(instance, prefix, count):
    return subprocess.Popen([SAVE_CARDS, instance.register, prefix, str(count)])


def start_program_in(instance):
    """The real program beside A's register, under its own X server."""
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
    display = ":" + display_number().strip()
    wait_for("the X server to answer", lambda: subprocess.run(
        ["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 30)
    program = os.path.join(instance.folder, "chipnote")
    shutil.copy(CHIPNOTE, program)
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    env.pop("QT_QPA_PLATFORM", None)
    log = open(os.path.join(work, "app.log"), "w")
    processes.append(subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT))
    return processes[-1]


def main():
    a, b = Instance("A"), Instance("B")
    instances.extend((a, b))
    a.configure(b)
    b.configure(a)
    a.names_expected = [".stfolder", ".stignore", "chipnote", "chipnote.txt"]
    b.names_expected = [".stfolder", ".stignore", "chipnote.txt"]
    a.start()
    b.start()
    wait_for("the two instances to connect", lambda: a.connected_to(b) and b.connected_to(a))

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
    program = start_program_in(a)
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
    with open(a.register, "ab") as f:
        f.write("".join(card + "\r\n" for card in bulk).encode())
    if save_cards(a, "d", 5).wait() != 0:
        fail("saving the large register on A")
    expected += bulk + card_names("d", 5)
    wait_for("the large register on both sides", lambda: settled(expected), 180)
    print(f"both sides hold {len(expected)} cards")


try:
    main()
finally:
    for process in reversed(processes):
        process.terminate()
    for process in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
    if not os.environ.get("CHIPNOTE_KEEP_WORK"):
        shutil.rmtree(work, ignore_errors=True)
