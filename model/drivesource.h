#pragma once

#include "spaceinfo.h"

#include <QString>
#include <QStringList>

// Where the tray refresh learns about drives. The application uses the
// system's; tests replay ticks through their own. Every query but drives()
// runs on a worker thread and may block for as long as the drive takes.
class DriveSource
{
public:
    virtual ~DriveSource() = default;

    virtual QStringList drives() const = 0;
    virtual bool hasEntries(const QString &drivePath) const = 0;
    virtual SpaceInfo spaceInfo(const QString &nativeRoot) const = 0;
    virtual QString volumeName(const QString &nativeRoot) const = 0;

    // The machine's own drives and volume queries.
    static const DriveSource &system();
};
