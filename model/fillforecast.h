#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// When a drive will be full at the pace its free space has been falling, in
// words for its description. It is fed the figures of the refreshes the
// model makes anyway: no query and no timer of its own.
class FillForecast
{
public:
    // Falls in a row before there is a pace to tell: one fall may be a
    // single large file.
    static constexpr int FallsNeeded = 3;
    // Farther off than this there is nothing to tell.
    static constexpr qint64 HorizonSecs = 24 * 60 * 60;

    // The free bytes one refresh found, at msecs on a clock that never goes back.
    void add(qint64 msecs, qint64 freeBytes);
    // "full in about 4 minutes", "full in about 2 hours", "full in less than
    // a minute"; empty unless the free space fell at each of the last
    // FallsNeeded refreshes and would be gone within HorizonSecs at their pace.
    QString words() const;

private:
    struct Sample
    {
        qint64 msecs;
        qint64 freeBytes;
    };
    // The latest refreshes, each with less free than the one before; at most FallsNeeded + 1.
    QList<Sample> m_falling;
};
