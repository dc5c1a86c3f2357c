#include "fillforecast.h"

#include <cmath>

void FillForecast::add(qint64 msecs, qint64 freeBytes)
{
    // Two refreshes at one time (a late answer, a followed mount): the later one counts.
    if (!m_falling.isEmpty() && msecs <= m_falling.constLast().msecs)
        m_falling.removeLast();
    if (!m_falling.isEmpty() && freeBytes >= m_falling.constLast().freeBytes)
        m_falling.clear();
    m_falling.append({msecs, freeBytes});
    if (m_falling.size() > FallsNeeded + 1)
        m_falling.removeFirst();
}

QString FillForecast::words() const
{
    if (m_falling.size() < FallsNeeded + 1)
        return {};
    const Sample &first = m_falling.constFirst();
    const Sample &last = m_falling.constLast();
    // Full already: its description says so in figures.
    if (last.freeBytes <= 0)
        return {};
    const double secsLeft = double(last.freeBytes) * double(last.msecs - first.msecs)
                            / double(first.freeBytes - last.freeBytes) / 1000.0;
    if (secsLeft > double(HorizonSecs))
        return {};
    if (secsLeft < 60.0)
        return QStringLiteral("full in less than a minute");
    const auto minutes = qint64(std::lround(secsLeft / 60.0));
    if (minutes < 60)
        return minutes == 1 ? QStringLiteral("full in about 1 minute")
                            : QStringLiteral("full in about %1 minutes").arg(minutes);
    const auto hours = qint64(std::lround(secsLeft / 3600.0));
    return hours == 1 ? QStringLiteral("full in about 1 hour") : QStringLiteral("full in about %1 hours").arg(hours);
}
