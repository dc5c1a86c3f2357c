#include "spaceinfo.h"

namespace {
const QString TotalSpaceKey = QStringLiteral("TotalSpace");
const QString FreeSpaceKey = QStringLiteral("FreeSpace");
} // namespace

SpaceInfo SpaceInfo::fromMap(const QVariantMap &map)
{
    return {map.value(TotalSpaceKey).toLongLong(), map.value(FreeSpaceKey).toLongLong()};
}

QVariantMap SpaceInfo::toMap() const
{
    return {{TotalSpaceKey, qlonglong(total)}, {FreeSpaceKey, qlonglong(free)}};
}
