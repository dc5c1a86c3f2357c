#!/usr/bin/python3
# Prints the entries of the next menu a program of the session shows, as a
# screen reader learns of them (AT-SPI): one JSON line per entry, role, name
# and whether it is enabled. "ready" once it listens; nothing more when no
# menu showed within the seconds given.
import json
import sys

import pyatspi
from gi.repository import GLib


printed = False


def showing(event):
    global printed
    # Events already queued still come after stop(): one menu only.
    if printed or event.detail1 != 1:
        return
    try:
        # GTK announces the menu itself, or only its entries as they show.
        menu = event.source
        if menu.getRoleName() == "menu item":
            menu = menu.parent
        if menu is None or menu.getRoleName() not in ("menu", "popup menu"):
            return
        entries = [menu.getChildAtIndex(i) for i in range(menu.childCount)]
        found = [{"role": entry.getRoleName(), "name": entry.name,
                  "enabled": entry.getState().contains(pyatspi.STATE_ENABLED)} for entry in entries]
    except Exception:
        return
    if not any(entry["role"] == "menu item" for entry in found):
        return
    print("\n".join(json.dumps(entry) for entry in found), flush=True)
    printed = True
    pyatspi.Registry.stop()


pyatspi.Registry.registerEventListener(showing, "object:state-changed:showing")
GLib.timeout_add(int(float(sys.argv[1]) * 1000), pyatspi.Registry.stop)
print("ready", flush=True)
pyatspi.Registry.start()
