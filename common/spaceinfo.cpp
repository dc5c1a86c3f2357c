#include "spaceinfo.h"

namespace {
const QString TotalSpaceKey = QStringLiteral("TotalSpace");
const QString FreeSpaceKey = QStringLiteral("FreeSpace");
const QString ReadOnlyKey = QStringLiteral("ReadOnly");
} // namespace

SpaceInfo SpaceInfo::fromMap(const QVariantMap &map)
{
    return {map.value(TotalSpaceKey).toLongLong(), map.value(FreeSpaceKey).toLongLong(), map.value(ReadOnlyKey).toBool()};
}

bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes)
{
    // Compared as integers: 5,000,000,001 bytes must not round down to the limit.
    // A NaN or infinite quotient (total 0) fails the first test.
    return double(freeBytes) / double(totalBytes) <= 0.05 && freeBytes <= Q_INT64_C(5000000000);
}

QVariantMap SpaceInfo::toMap() const
{
    QVariantMap map{{TotalSpaceKey, qlonglong(total)}, {FreeSpaceKey, qlonglong(free)}};
    if (readOnly)
        map.insert(ReadOnlyKey, true);
    return map;
}
