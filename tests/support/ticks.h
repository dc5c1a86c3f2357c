#pragma once

#include "drivemodel.h"
#include "helperapp.h"

#include <QCoreApplication>
#include <QTimer>

// Runs the event loop until the last tick of the tray refresh is done and,
// unless only the tick counts, no query is out any more; false when that
// takes longer than timeoutMs. Woken by the answers that end the tick and
// come after it, never by polling or by the refresh timer.
inline bool WaitUntilSettled(HelperApp &app, int timeoutMs = 20000, bool tickOnly = false)
{
    const DriveModel *menu = app.driveModel();
    const auto done = [menu, tickOnly] { return menu->isSettled() && (tickOnly || menu->queriesOut() == 0); };
    // The tick ends, and later answers come, only while an answer is taken
    // in: each wakes the loop. This timer only ends the wait.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (!done() && deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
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
