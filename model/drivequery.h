#pragma once

#include <QHashFunctions>
#include <QString>

// One question to one drive. A drive has at most one of each kind out.
struct DriveQuery
{
    enum class Kind { Root, Space, Label };

    Kind kind = Kind::Root;
    QString drivePath;

    // The worker pool's name for it; never read back.
    QString callName() const
    {
        return QString::number(int(kind)) + u'\n' + drivePath;
    }

    friend bool operator==(const DriveQuery &a, const DriveQuery &b)
    {
        return a.kind == b.kind && a.drivePath == b.drivePath;
    }
    friend size_t qHash(const DriveQuery &query, size_t seed = 0)
    {
        return qHashMulti(seed, int(query.kind), query.drivePath);
    }
};
