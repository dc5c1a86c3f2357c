#include "drivesource.h"

#include "drives.h"
#include "mounteddrives_p.h"
#include "volumeinfo.h"

namespace {
class SystemDriveSource final : public DriveSource
{
public:
    QStringList drives() const override { return ListDrives(); }
    QList<MountedDrive> mountedDrives() const override { return SystemMountedDrives(); }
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
