#!/usr/bin/python3
# What a screen reader gets from the windows of one process, read through the
# accessibility bus (AT-SPI) as readers read it: one line per object, with its
# role, its name, the text of its text interface and the names of the objects
# that label it (tab-separated; line breaks inside a text written as \n).
#   atspi_dialog_text.py PID WINDOWS
# Waits up to 20 seconds for the process to show at least WINDOWS windows.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def text_of(accessible):
    text = accessible.get_text_iface()
    if text is None:
        return ""
    return text.get_text(0, text.get_character_count()) or ""


def labelled_by(accessible):
    names = []
    for relation in accessible.get_relation_set() or []:
        if relation.get_relation_type() != Atspi.RelationType.LABELLED_BY:
            continue
        for i in range(relation.get_n_targets()):
            names.append(relation.get_target(i).get_name() or "")
    return names


def flat(text):
    return text.replace("\t", " ").replace("\n", "\\n")


def walk(accessible):
    print("\t".join([accessible.get_role_name() or "", flat(accessible.get_name() or ""),
                     flat(text_of(accessible)), flat("|".join(labelled_by(accessible)))]))
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            walk(child)


def main():
    pid, windows = int(sys.argv[1]), int(sys.argv[2])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(i)
            if application is None:
                continue
            try:
                if application.get_process_id() == pid and application.get_child_count() >= windows:
                    walk(application)
                    return 0
            except gi.repository.GLib.GError:
                continue
        time.sleep(0.2)
    print("the application never appeared on the accessibility bus", file=sys.stderr)
    return 2


sys.exit(main())
