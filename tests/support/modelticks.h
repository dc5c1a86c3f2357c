#pragma once

#include "drivescanner.h"
#include "refreshclock.h"

#include <QCoreApplication>
#include <QTimer>

// A refresh clock the test owns: it ticks only when the test says, so no
// tick of a real timer can come while the test waits for answers.
class TestClock final : public RefreshClock
{
public:
    using RefreshClock::RefreshClock;
    void start(std::chrono::milliseconds interval) override
    {
        m_interval = interval;
        markStarted();
    }
    // One tick, as the program's timer would bring it.
    void tick() { Q_EMIT ticked(); }
    std::chrono::milliseconds interval() const { return m_interval; }

private:
    std::chrono::milliseconds m_interval{0};
};

// Runs the event loop until the scanner's last tick is done and, unless only
// the tick counts, no query is out any more; false when that takes longer
// than timeoutMs. Woken by the answers that end the tick and come after it,
// never by polling or by the refresh clock.
inline bool WaitUntilSettled(const DriveScanner &scanner, int timeoutMs = 20000, bool tickOnly = false)
{
    const auto done = [&scanner, tickOnly] { return scanner.isSettled() && (tickOnly || scanner.queriesOut() == 0); };
    // The tick ends, and later answers come, only while an answer is taken
    // in: each wakes the loop. This timer only ends the wait.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (!done() && deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
