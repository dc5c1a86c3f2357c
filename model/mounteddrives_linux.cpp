#include "mounteddrives_p.h"

#include "mounttable_linux.h"

#include <QHash>

#include <mutex>

QList<DriveSource::MountedDrive> SystemMountedDrives()
{
    // Asked on every tick: made anew only when the kept table changed.
    static std::mutex mutex;
    static std::shared_ptr<const MountSnapshot> madeFrom;
    static QList<DriveSource::MountedDrive> made;

    const std::shared_ptr<const MountSnapshot> table = MountTableCache::system().current();
    const std::lock_guard<std::mutex> lock(mutex);
    if (table == madeFrom)
        return made;
    // The last mount at a point is the one seen there.
    QHash<QString, qsizetype> visible;
    for (qsizetype i = 0; i < table->entries.size(); ++i)
        visible.insert(DrivePathOfMountPoint(table->entries.at(i).mountPoint), i);
    made.clear();
    for (const QString &path : table->drives) {
        const auto at = visible.constFind(path);
        if (at == visible.cend()) {
            made.append({path, QString()});
            continue;
        }
        const MountEntry &entry = table->entries.at(*at);
        made.append({path, entry.deviceNumber + u' ' + entry.source + u' ' + entry.root});
    }
    madeFrom = table;
    return made;
}
