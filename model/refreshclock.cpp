#include "refreshclock.h"

#include <QTimer>

void RefreshClock::start(std::chrono::milliseconds interval)
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &RefreshClock::ticked);
    }
    m_timer->start(interval);
    markStarted();
}
