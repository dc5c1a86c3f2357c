#pragma once

// Chooses the Qt platform before the application object exists; returns true
// when it chose one, and then restoreDisplayPlatformEnvironment() must run
// once the application object has read it, so that the programs this one
// starts get the user's own environment.
//
// Under a Wayland session with XWayland the program runs on X11. Its only
// window is the tray menu, and a host that draws no menu of its own (swaybar)
// asks the program to show one at the icon. Wayland lets no program place a
// window, and Qt 6.4 has no layer-shell: a native menu would open wherever
// the compositor puts a new window. An X11 popup opens at the point the host
// gives. Trays that draw the menu themselves (Plasma, GNOME) are unaffected.
bool chooseDisplayPlatform();
void restoreDisplayPlatformEnvironment();
