#include "mountwatcher_p.h"

MountWatcherBatch::MountWatcherBatch(std::function<void()> fire) : m_fire(std::move(fire))
{
    for (QTimer *timer : {&m_quiet, &m_most}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, [this] { flush(); });
    }
    m_quiet.setInterval(QuietMs);
    m_most.setInterval(MostMs);
}

void MountWatcherBatch::note()
{
    m_quiet.start();
    if (!m_most.isActive())
        m_most.start();
}

void MountWatcherBatch::flush()
{
    m_quiet.stop();
    m_most.stop();
    m_fire();
}
