#include "drivesource.h"

#include "common/drives.h"
#include "common/volumeinfo.h"

#include <QDir>

namespace {
class SystemDriveSource final : public DriveSource
{
public:
    QStringList drives() const override { return ListDrives(); }
    bool hasEntries(const QString &drivePath) const override { return DirectoryHasEntries(drivePath); }
    QVariantMap spaceInfo(const QString &nativeRoot) const override { return GetSpaceInfo(nativeRoot); }
    QString volumeName(const QString &nativeRoot) const override { return GetVolumeName(nativeRoot); }
};

// Drive path and native root name the same drive.
QString DriveKey(const QString &path)
{
    return QDir::fromNativeSeparators(path);
}
} // namespace

const DriveSource &DriveSource::system()
{
    // Never destroyed: a query stuck in a worker may still use it while the
    // program exits.
    static const auto *source = new SystemDriveSource;
    return *source;
}

bool BoundedDriveSource::hasEntries(const QString &drivePath) const
{
    const DriveSource &source = m_source;
    return m_calls.call(DriveKey(drivePath), [&source, drivePath] { return source.hasEntries(drivePath); }, false);
}

QVariantMap BoundedDriveSource::spaceInfo(const QString &nativeRoot) const
{
    const DriveSource &source = m_source;
    return m_calls.call(DriveKey(nativeRoot), [&source, nativeRoot] { return source.spaceInfo(nativeRoot); },
                        QVariantMap());
}

QString BoundedDriveSource::volumeName(const QString &nativeRoot) const
{
    const DriveSource &source = m_source;
    return m_calls.call(DriveKey(nativeRoot), [&source, nativeRoot] { return source.volumeName(nativeRoot); },
                        QString());
}
