#pragma once

#include "drivemodel.h"

#include <QCoreApplication>
#include <QTimer>

// Runs the event loop until the model's last tick is done and, unless only
// the tick counts, no query is out any more; false when that takes longer
// than timeoutMs. Woken by the answers that end the tick and come after it,
// never by polling or by the refresh timer.
inline bool WaitUntilSettled(const DriveModel &model, int timeoutMs = 20000, bool tickOnly = false)
{
    const auto done = [&model, tickOnly] { return model.isSettled() && (tickOnly || model.queriesOut() == 0); };
    // The tick ends, and later answers come, only while an answer is taken
    // in: each wakes the loop. This timer only ends the wait.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (!done() && deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
