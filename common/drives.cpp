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

QStringList DrivePathsOfUnitMask(quint32 mask)
{
    QStringList paths;
    for (int letter = 0; letter < 26; ++letter) {
        if (mask & (quint32(1) << letter))
            paths << QString(QChar(u'A' + letter)) + QStringLiteral(":/");
    }
    return paths;
}
