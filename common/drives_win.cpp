#include "drives.h"

#include <QDir>
#include <QFileInfo>

QStringList ListDrives()
{
    QStringList drives;
    for (const QFileInfo &drive : QDir::drives())
        drives << drive.absoluteFilePath();
    return drives;
}
