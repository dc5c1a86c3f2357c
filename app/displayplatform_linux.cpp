#include "displayplatform.h"

#include "swayipc_linux.h"

#include <QByteArray>

namespace {

const char PlatformVariable[] = "QT_QPA_PLATFORM";

// sway, and not another desktop that merely leaves SWAYSOCK behind. Where
// sway does not answer, no bar of its needs the program's menu.
bool swaybarSession()
{
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP").toLower();
    return (desktop.isEmpty() || desktop.split(':').contains("sway")) && SwayIpc::barNeedsOwnMenu();
}

} // namespace

bool chooseDisplayPlatform()
{
    // The user's choice stands (a "-platform" argument overrides this too).
    if (!qEnvironmentVariableIsEmpty(PlatformVariable))
        return false;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                         || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (!wayland)
        return false;
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && swaybarSession()) {
        // swaybar: the menu is ours, placed beside the bar, which only X11
        // lets a program do. Native Wayland still, should XWayland not answer.
        qputenv(PlatformVariable, QByteArrayLiteral("xcb;wayland"));
    } else {
        // The tray draws the exported menu (GNOME, Plasma, waybar): an X11
        // connection would only make the desktop start XWayland for us. Qt
        // 6.4 picks xcb on GNOME unless told; X11 only if Wayland fails.
        qputenv(PlatformVariable, QByteArrayLiteral("wayland;xcb"));
    }
    return true;
}

void restoreDisplayPlatformEnvironment()
{
    qunsetenv(PlatformVariable);
}
