#pragma once

#include "helperapp.h"
#include "modelticks.h"

// The application's drive scanner settled (see modelticks.h).
inline bool WaitUntilSettled(HelperApp &app, int timeoutMs = 20000, bool tickOnly = false)
{
    return WaitUntilSettled(*app.driveScanner(), timeoutMs, tickOnly);
}

// Until the last tick is done; queries it gave up on may still be out.
inline bool WaitForTick(HelperApp &app, int timeoutMs = 20000)
{
    return WaitUntilSettled(app, timeoutMs, true);
}

// One tick of the tray refresh with every answer it asked for.
inline bool TickAndSettle(HelperApp &app, int timeoutMs = 20000)
{
    app.UpdateTrayIconMenu();
    return WaitUntilSettled(app, timeoutMs);
}
