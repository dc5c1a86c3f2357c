#!/usr/bin/env python3
"""A pointer for a Wayland compositor that has none (sway's headless backend).

Speaks the Wayland wire protocol itself, so the tests need no client library:
it creates a zwlr_virtual_pointer_v1, which the compositor adds to its seat as
a real pointer device, and then moves and clicks it as stdin says, one command
per line, answering "ok" on stdout once the compositor has handled it:

    move X Y          (layout coordinates)
    press BUTTON      (left, middle or right)
    release BUTTON
    click BUTTON

Usage: WAYLAND_DISPLAY=... wlpointer.py WIDTH HEIGHT   (the layout's size)
"""
import os
import socket
import struct
import sys
import time

BUTTONS = {"left": 0x110, "right": 0x111, "middle": 0x112}  # linux/input-event-codes.h


class Connection:
    def __init__(self):
        path = os.environ["WAYLAND_DISPLAY"]
        if not path.startswith("/"):
            path = os.path.join(os.environ["XDG_RUNTIME_DIR"], path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.buffer = b""

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                body = self.buffer[8:size]
                self.buffer = self.buffer[size:]
                yield obj, word & 0xFFFF, body
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("the compositor closed the connection")
            self.buffer += data

    def roundtrip(self, on_event=None):
        """wl_display.sync: every request before it has been handled."""
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))
        for obj, opcode, body in self.events():
            if obj == 1 and opcode == 0:  # wl_display.error
                raise SystemExit("protocol error: %r" % body)
            if obj == callback:
                return
            if on_event:
                on_event(obj, opcode, body)


def string_arg(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def main():
    width, height = int(sys.argv[1]), int(sys.argv[2])
    wl = Connection()
    registry = wl.new_id()
    wl.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
    globals_ = {}

    def on_global(obj, opcode, body):
        if obj == registry and opcode == 0:
            name, length = struct.unpack_from("<II", body)
            globals_[body[8:8 + length - 1].decode()] = name

    wl.roundtrip(on_global)
    interface = "zwlr_virtual_pointer_manager_v1"
    if interface not in globals_:
        raise SystemExit("the compositor has no " + interface)
    manager = wl.new_id()
    wl.send(registry, 0, struct.pack("<I", globals_[interface]) + string_arg(interface)
            + struct.pack("<II", 1, manager))  # wl_registry.bind
    pointer = wl.new_id()
    wl.send(manager, 0, struct.pack("<II", 0, pointer))  # create_virtual_pointer(no seat)
    wl.roundtrip()
    print("ok", flush=True)

    def now():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def button(name, state):
        wl.send(pointer, 2, struct.pack("<III", now(), BUTTONS[name], state))
        wl.send(pointer, 4)  # frame

    position = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "move":
            # In steps and coming to rest, as a mouse moves: XWayland gives
            # a click the place of the last motion within the window, and
            # entering a window is no motion there.
            x, y = int(words[1]), int(words[2])
            start = position or (x, y)
            steps = max(1, min(20, max(abs(x - start[0]), abs(y - start[1])) // 20))
            path = [(start[0] + (x - start[0]) * step // steps, start[1] + (y - start[1]) * step // steps)
                    for step in range(1, steps + 1)]
            path += [(x + 1 if x + 1 < width else x - 1, y), (x, y)]
            for px, py in path:
                wl.send(pointer, 1, struct.pack("<IIIII", now(), px, py, width, height))
                wl.send(pointer, 4)
            position = (x, y)
        elif words[0] == "press":
            button(words[1], 1)
        elif words[0] == "release":
            button(words[1], 0)
        elif words[0] == "click":
            button(words[1], 1)
            button(words[1], 0)
        else:
            raise SystemExit("unknown command: " + line.strip())
        wl.roundtrip()
        print("ok", flush=True)


if __name__ == "__main__":
    main()
