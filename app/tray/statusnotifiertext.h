#pragma once

#include <QString>

// Texts as they must be written for the parts of a Linux desktop that draw
// them for the program: a StatusNotifierItem host's menu and a notification
// server. Pure functions, built on every platform.

// A menu entry's text as a QAction holds it ("&&" for a shown "&", "&" before
// a mnemonic) written as a com.canonical.dbusmenu label, which shows the
// same: hosts read "_" as the mark of a mnemonic and "__" as one shown "_".
QString StatusNotifierMenuText(const QString &menuText);

// A notification body that shows the text as it is: servers that advertise
// "body-markup" parse "&", "<" and ">", the others show the body as sent.
QString NotificationBody(const QString &text, bool serverParsesMarkup);
