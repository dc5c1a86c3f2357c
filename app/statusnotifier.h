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

// A menu entry's text (as a QAction holds it: "&&" for a literal "&") as it
// must be set where a StatusNotifierItem host draws the menu, to show the
// same there: hosts read "_" as the mark of a mnemonic ("__" for a literal
// one), and Qt's export turns the first "&" of a text into that mark.
QString StatusNotifierMenuText(const QString &menuText);
