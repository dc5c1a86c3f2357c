#include "drivesource.h"

#include "drives.h"
#include "mounttable.h"
#include "volumeinfo.h"

#include <QHash>

namespace {
class SystemDriveSource final : public DriveSource
{
public:
    QStringList drives() const override { return ListDrives(); }
    QList<MountedDrive> mountedDrives() const override
    {
        // Where there is no mount table to read (Windows), a drive letter
        // names its volume by itself.
        const QList<MountEntry> table = ReadMountTable();
        if (table.isEmpty())
            return DriveSource::mountedDrives();
        // The last mount at a point is the one seen there.
        QHash<QString, qsizetype> visible;
        for (qsizetype i = 0; i < table.size(); ++i)
            visible.insert(DrivePathOfMountPoint(table.at(i).mountPoint), i);
        QList<MountedDrive> mounted;
        const QStringList paths = SelectDrives(table);
        for (const QString &path : paths) {
            const MountEntry &entry = table.at(visible.value(path));
            mounted.append({path, entry.deviceNumber + u' ' + entry.source + u' ' + entry.root});
        }
        return mounted;
    }
    bool hasEntries(const QString &drivePath) const override { return DirectoryHasEntries(drivePath); }
    SpaceInfo spaceInfo(const QString &nativeRoot) const override { return SpaceInfo::fromMap(GetSpaceInfo(nativeRoot)); }
    QString volumeName(const QString &nativeRoot) const override { return GetVolumeName(nativeRoot); }
};
} // namespace

const DriveSource &DriveSource::system()
{
    // Never destroyed: a query stuck in a worker may still use it while the
    // program exits.
    static const auto *source = new SystemDriveSource;
    return *source;
}
