#include "drives.h"

#include <QDir>
#include <QDirIterator>

bool DirectoryHasEntries(const QString &path)
{
    QDirIterator it(path, QDir::Files | QDir::System | QDir::AllDirs | QDir::NoDotAndDotDot);
    return it.hasNext();
}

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
