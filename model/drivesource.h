#pragma once

#include "spaceinfo.h"

#include <QList>
#include <QString>
#include <QStringList>

// Where the tray refresh learns about drives. The application uses the
// system's; tests replay ticks through their own. Every query but drives()
// and mountedDrives() runs on a worker thread and may block for as long as
// the drive takes.
class DriveSource
{
public:
    // A drive path and what is mounted there now ("8:17 /dev/sdb1 /"): a
    // volume mounted over another one at the same point reads differently.
    // Empty where the source cannot tell.
    struct MountedDrive
    {
        QString path;
        QString mount;
    };

    virtual ~DriveSource() = default;

    virtual QStringList drives() const = 0;
    // The drives() with what is mounted at each; by default nothing is named.
    virtual QList<MountedDrive> mountedDrives() const
    {
        QList<MountedDrive> mounted;
        const QStringList paths = drives();
        for (const QString &path : paths)
            mounted.append({path, QString()});
        return mounted;
    }
    virtual bool hasEntries(const QString &drivePath) const = 0;
    virtual SpaceInfo spaceInfo(const QString &nativeRoot) const = 0;
    virtual QString volumeName(const QString &nativeRoot) const = 0;

    // The machine's own drives and volume queries.
    static const DriveSource &system();
};
