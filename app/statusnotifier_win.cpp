#include "statusnotifier.h"

// The Windows notification area shows balloons itself.
bool StatusNotifierHostRegistered()
{
    return false;
}

bool SendWarningNotification(const QString &, const QString &, int)
{
    return false;
}
