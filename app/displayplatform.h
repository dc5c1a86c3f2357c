#pragma once

#include <QString>

// Chooses the Qt platform before the application object exists, and checks
// that its display answers: empty when it does, else the one line that says
// why there is nothing to show the icon on. Then
// restoreDisplayPlatformEnvironment() must run once the application object
// has read the platform, so that the programs this one starts get the user's
// own environment. Only a start that becomes the instance needs a display.
//
// Under a Wayland session the program is a Wayland client, unless the tray
// is sway's own bar: swaybar draws no menu and asks the program to show one
// at the icon, and only an X11 popup (XWayland) can be put beside the bar,
// as Wayland lets no program place a window and Qt 6.4 has no layer-shell.
// Trays that draw the exported menu (GNOME, Plasma, waybar) never need X11,
// and an X11 connection would make such a desktop start XWayland for us.
//
// A display that does not answer within timeoutMs (an X server that is
// stopped, a compositor that hangs) counts as none: Qt's own connection
// would wait for it for ever. Of a list of platforms, Qt is then given the
// first that answered.
QString prepareDisplayPlatform(int argc, char **argv, int timeoutMs);
void restoreDisplayPlatformEnvironment();

// True once the GUI's connection to its display has broken (the X server or
// the compositor went away). Asked with each of Qt's messages: Qt's platform
// plugin warns of this and then ends the process itself.
bool displayConnectionLost(const QString &message);

// Waits until the display has taken in everything this program sent it (an
// embedded icon's end), or timeoutMs have passed: an X server that does not
// answer (stopped) is not waited for. False when it did not answer.
bool syncDisplay(int timeoutMs);
