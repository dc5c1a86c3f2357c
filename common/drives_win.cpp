#include "drives.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

QStringList ListDrives()
{
    QStringList drives;
    for (const QFileInfo &drive : QDir::drives())
        drives << drive.absoluteFilePath();
    return drives;
}

bool DirectoryHasEntries(const QString &path)
{
    // FindFirstFile hands over one entry at a time, so this stops at the first.
    QDirIterator it(path, QDir::Files | QDir::System | QDir::AllDirs | QDir::NoDotAndDotDot);
    return it.hasNext();
}
