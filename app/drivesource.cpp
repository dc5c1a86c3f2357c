#include "drivesource.h"

#include "common/drives.h"
#include "common/volumeinfo.h"

namespace {
class SystemDriveSource final : public DriveSource
{
public:
    QStringList drives() const override { return ListDrives(); }
    bool hasEntries(const QString &drivePath) const override { return DirectoryHasEntries(drivePath); }
    QVariantMap spaceInfo(const QString &nativeRoot) const override { return GetSpaceInfo(nativeRoot); }
    QString volumeName(const QString &nativeRoot) const override { return GetVolumeName(nativeRoot); }
};
} // namespace

const DriveSource &DriveSource::system()
{
    static const SystemDriveSource source;
    return source;
}
