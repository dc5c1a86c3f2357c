#!/usr/bin/python3
# A desktop notification server (org.freedesktop.Notifications) that writes
# down what programs ask of it, for tests on their own session bus. It lists
# "actions" among its capabilities, and keeps a notification until it is
# closed, as servers do for a resident one. The test reads what was asked
# (Records) and plays the user (Invoke: ActionInvoked as a server sends it,
# to the connection that asked for the notification).
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST_INTERFACE = "org.kivvle.test.NotificationRecorder"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.records = []
        self.next_id = 1
        # id -> the unique name of the connection that asked for it, while shown
        self.shown = {}
        self.clients = []

    def signal(self, destination, name, signature, *arguments):
        message = dbus.lowlevel.SignalMessage(PATH, SERVICE, name)
        message.set_destination(destination)
        message.append(*arguments, signature=signature)
        self.bus.send_message(message)

    @dbus.service.method(SERVICE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(SERVICE, out_signature="ssss")
    def GetServerInformation(self):
        return ("notification-recorder", "kivvle-tests", "1", "1.2")

    @dbus.service.method(SERVICE, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, sender=None):
        notification = int(replaces) if replaces else self.next_id
        if not replaces:
            self.next_id += 1
        self.shown[notification] = sender
        if sender not in self.clients:
            self.clients.append(sender)
        self.records.append({"call": "Notify", "id": notification, "app": str(app), "summary": str(summary),
                             "body": str(body), "actions": [str(a) for a in actions], "timeout": int(timeout)})
        return dbus.UInt32(notification)

    @dbus.service.method(SERVICE, in_signature="u", sender_keyword="sender")
    def CloseNotification(self, notification, sender=None):
        self.records.append({"call": "CloseNotification", "id": int(notification)})
        client = self.shown.pop(int(notification), None)
        if client:
            # Reason 3: closed by a call to CloseNotification.
            self.signal(client, "NotificationClosed", "uu", dbus.UInt32(notification), dbus.UInt32(3))

    @dbus.service.method(TEST_INTERFACE, out_signature="s")
    def Records(self):
        return json.dumps(self.records)

    # The user chose the action key of a notification: sent to the connection
    # that asked for it; for an id never shown, to every connection that ever
    # asked for one.
    @dbus.service.method(TEST_INTERFACE, in_signature="us")
    def Invoke(self, notification, key):
        client = self.shown.get(int(notification))
        for destination in [client] if client else self.clients:
            self.signal(destination, "ActionInvoked", "us", dbus.UInt32(notification), key)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    if bus.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("org.freedesktop.Notifications is taken", file=sys.stderr)
        return 1
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
