#include "displayplatform.h"

#include <QByteArray>

namespace {
const char PlatformVariable[] = "QT_QPA_PLATFORM";
} // namespace

bool chooseDisplayPlatform()
{
    // The user's choice stands (a "-platform" argument overrides this too).
    if (!qEnvironmentVariableIsEmpty(PlatformVariable))
        return false;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                         || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (!wayland || qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    // Native Wayland still, should XWayland not answer.
    qputenv(PlatformVariable, QByteArrayLiteral("xcb;wayland"));
    return true;
}

void restoreDisplayPlatformEnvironment()
{
    qunsetenv(PlatformVariable);
}
