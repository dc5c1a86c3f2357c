#pragma once

#include <QString>

// Desktops that show tray icons as StatusNotifierItems (KDE Plasma, LXQt,
// Xfce's status tray, GNOME's AppIndicator extension, every Wayland session)
// show a balloon as a desktop notification. Qt's item would also show the
// balloon's texts as its tool tip while the notification lasts; sending the
// notification directly keeps the tool tip the program's name.

// True while a StatusNotifierItem host is registered on the session bus:
// the condition under which Qt makes a new tray icon such an item.
bool StatusNotifierHostRegistered();

// Sends a warning notification (org.freedesktop.Notifications), as Qt's tray
// would for a balloon, without waiting for an answer. False when it could not
// be sent.
bool SendWarningNotification(const QString &title, const QString &message, int msecs);
