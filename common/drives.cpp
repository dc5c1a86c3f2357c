#include "drives.h"

#include <QDir>

QString NativeRoot(const QString &drivePath)
{
    return QDir::toNativeSeparators(drivePath);
}

QString DriveName(const QString &drivePath)
{
    const QString root = NativeRoot(drivePath);
    const QString name = root.left(root.size() - 1);
    return name.isEmpty() ? root : name;
}
