#!/usr/bin/python3
"""Runs Orca, able to answer keys late as it does while it is busy
(speaking, reading a window): Qt's accessibility bridge waits 100 ms for
the answer to each key, then replays the key itself.

Usage: orca_answering_late.py STATE_DIR ORCA_ARGUMENTS...
Orca makes STATE_DIR/listening once it listens to the keys, and answers
each key 0.3 s late while STATE_DIR/late exists.
"""
import os
import runpy
import sys
import time

import orca.event_manager

LATE_ANSWER_SECONDS = 0.3
state = sys.argv[1]
manager_class = orca.event_manager.EventManager
answer_keys = manager_class._processKeyboardEvent
listen_to_keys = manager_class.registerKeystrokeListener


def answer_late(manager, event):
    if os.path.exists(os.path.join(state, "late")):
        time.sleep(LATE_ANSWER_SECONDS)
    return answer_keys(manager, event)


def listen_and_say_so(manager, *args, **kwargs):
    listen_to_keys(manager, *args, **kwargs)
    with open(os.path.join(state, "listening"), "w", encoding="utf-8"):
        pass


manager_class._processKeyboardEvent = answer_late
manager_class.registerKeystrokeListener = listen_and_say_so
sys.argv = ["/usr/bin/orca", *sys.argv[2:]]
runpy.run_path("/usr/bin/orca", run_name="__main__")
