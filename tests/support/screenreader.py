#!/usr/bin/python3
# What a screen reader hears, as it hears it: listens on the session's
# accessibility bus (AT-SPI) for objects that start showing and prints one
# JSON line per event on stdout. A popup menu is announced this way, not
# listed among the application's children, so its entries are read from the
# event's source: each entry's role, name, description and place on the
# screen. Anything else that shows (a tool tip) is printed with its role and
# name. Runs until killed, or for the number of seconds given.
# With "windows", prints instead, once, the top-level objects every
# application lists now (a tool tip shows among them, announced by no event).
#
#   screenreader.py [SECONDS]
#   screenreader.py windows
# in a session whose DBUS_SESSION_BUS_ADDRESS has org.a11y.Bus.
import json
import sys

import pyatspi
from gi.repository import GLib


def described(accessible):
    entry = {"role": accessible.getRoleName(), "name": accessible.name or "",
             "description": accessible.description or ""}
    try:
        x, y, width, height = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["rect"] = [x, y, width, height]
    except NotImplementedError:
        pass
    return entry


def on_showing(event):
    if not event.detail1:
        return
    source = event.source
    heard = described(source)
    if heard["role"] == "popup menu":
        heard["entries"] = [described(source.getChildAtIndex(i)) for i in range(source.childCount)]
    print(json.dumps(heard), flush=True)


if sys.argv[1:2] == ["windows"]:
    for application in pyatspi.Registry.getDesktop(0):
        if application is None:
            continue
        print(json.dumps({"role": "application", "name": application.name or "",
                          "windows": application.childCount}), flush=True)
        for index in range(application.childCount):
            window = described(application.getChildAtIndex(index))
            window["application"] = application.name or ""
            print(json.dumps(window), flush=True)
    sys.exit(0)

pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
if len(sys.argv) > 1:
    GLib.timeout_add_seconds(int(sys.argv[1]), pyatspi.Registry.stop)
print(json.dumps({"role": "listening"}), flush=True)
pyatspi.Registry.start()
