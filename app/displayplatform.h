#pragma once

// Chooses the Qt platform before the application object exists; returns true
// when it chose one, and then restoreDisplayPlatformEnvironment() must run
// once the application object has read it, so that the programs this one
// starts get the user's own environment.
//
// Under a Wayland session the program is a Wayland client, unless the tray
// is sway's own bar: swaybar draws no menu and asks the program to show one
// at the icon, and only an X11 popup (XWayland) can be put beside the bar,
// as Wayland lets no program place a window and Qt 6.4 has no layer-shell.
// Trays that draw the exported menu (GNOME, Plasma, waybar) never need X11,
// and an X11 connection would make such a desktop start XWayland for us.
bool chooseDisplayPlatform();
void restoreDisplayPlatformEnvironment();
