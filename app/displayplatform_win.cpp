#include "displayplatform.h"

#include <QGuiApplication>

// Windows has one platform, and a logon always has its desktop.
QString prepareDisplayPlatform(int, char **, int)
{
    return {};
}

void restoreDisplayPlatformEnvironment()
{
}

bool displayConnectionLost(const QString &)
{
    return false;
}

bool syncDisplay(int)
{
    QGuiApplication::sync();
    return true;
}
