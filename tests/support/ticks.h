#pragma once

#include "app/drivemenu.h"
#include "app/helperapp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

// Runs the event loop until the last tick of the tray refresh is done and,
// unless only the tick counts, no query is out any more; false when that
// takes longer than timeoutMs.
inline bool WaitUntilSettled(HelperApp &app, int timeoutMs = 20000, bool tickOnly = false)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The answers wake the loop; this only bounds the wait.
    QTimer wake;
    wake.start(20);
    while (!app.driveMenu()->isSettled() || (!tickOnly && app.driveMenu()->queriesOut() > 0)) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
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
