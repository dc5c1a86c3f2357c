#include "mounteddrives_p.h"

#include "drives.h"

QList<DriveSource::MountedDrive> SystemMountedDrives()
{
    // A drive letter names its volume by itself: nothing is mounted over one.
    QList<DriveSource::MountedDrive> mounted;
    const QStringList paths = ListDrives();
    for (const QString &path : paths)
        mounted.append({path, QString()});
    return mounted;
}
