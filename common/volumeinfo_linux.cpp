#include "volumeinfo.h"

#include "mounttable.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

#include <blkid/blkid.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <limits>

namespace {

// The file system's own label, read from the device itself (needs read
// access to it, which root has).
QString ReadFileSystemLabel(const QString &device)
{
    // A cache of its own that starts empty: the shared cache file would give
    // the label of the image a reused loop device held before.
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, "/dev/null") != 0)
        return {};
    char *label = blkid_get_tag_value(cache, "LABEL", QFile::encodeName(device).constData());
    const QString result = label ? QString::fromUtf8(label) : QString();
    std::free(label);
    blkid_put_cache(cache);
    return result;
}

qlonglong Bytes(unsigned long long blocks, unsigned long long blockSize)
{
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(blocks, blockSize, &bytes) || bytes > static_cast<unsigned long long>(std::numeric_limits<qlonglong>::max()))
        return std::numeric_limits<qlonglong>::max();
    return qlonglong(bytes);
}

} // namespace

QString GetVolumeName(const QString &root)
{
    if (!QDir::isAbsolutePath(root))
        return {};
    const QString mountPoint = QDir::cleanPath(root);
    const std::optional<MountEntry> mount = FindMount(ReadMountTable(), mountPoint);
    if (!mount)
        return {};
    // The name the desktop shows comes from udev's by-label links; without
    // udev, or for a file system udev does not know, ask the file system.
    const QStorageInfo volume(mountPoint);
    if (volume.isValid() && volume.rootPath() == mountPoint) {
        const QString name = volume.name();
        if (!name.isEmpty())
            return name;
    }
    if (!mount->source.startsWith(u"/dev/"))
        return {};
    return ReadFileSystemLabel(mount->source);
}

QVariantMap GetSpaceInfo(const QString &path)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    QVariantMap info;
    info.insert(QStringLiteral("TotalSpace"), Bytes(st.f_blocks, st.f_frsize));
    info.insert(QStringLiteral("FreeSpace"), Bytes(st.f_bavail, st.f_frsize));
    return info;
}
