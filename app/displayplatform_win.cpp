#include "displayplatform.h"

// Windows has one platform.
bool chooseDisplayPlatform()
{
    return false;
}

void restoreDisplayPlatformEnvironment()
{
}
