#include "volumeinfo.h"

#include "mounttable.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

#include <blkid/blkid.h>
#include <sys/statvfs.h>

#include <limits>
#include <optional>

namespace {

// The file system's own label, read from the device itself (needs read
// access to it, which root has). A probe of its own, with no cache file: the
// shared cache would give the label of the image a reused loop device held
// before.
// Nothing when no file system of the asked type was found on the device.
std::optional<QString> ProbeLabel(const QByteArray &device, const QByteArray &fsType)
{
    blkid_probe probe = blkid_new_probe_from_filename(device.constData());
    if (!probe)
        return std::nullopt;
    blkid_probe_enable_partitions(probe, 0);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    if (!fsType.isEmpty()) {
        char *types[] = {const_cast<char *>(fsType.constData()), nullptr};
        blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, types);
    }
    std::optional<QString> label;
    if (blkid_do_safeprobe(probe) == 0) {
        const char *value = nullptr;
        label = blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value
                    ? QString::fromUtf8(value)
                    : QString();
    }
    blkid_free_probe(probe);
    return label;
}

QString ReadFileSystemLabel(const QString &device, const QString &fsType)
{
    const QByteArray path = QFile::encodeName(device);
    // The mount table names the type, so one superblock is read rather than
    // every kind blkid knows; refreshes ask every fifteen seconds. Where the
    // kernel's name for the type is not blkid's (ntfs3, fuseblk), look at all.
    if (const std::optional<QString> label = ProbeLabel(path, fsType.toUtf8()))
        return *label;
    return ProbeLabel(path, QByteArray()).value_or(QString());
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
    return ReadFileSystemLabel(mount->source, mount->fsType);
}

QVariantMap GetSpaceInfo(const QString &path)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    QVariantMap info;
    info.insert(QStringLiteral("TotalSpace"), Bytes(st.f_blocks, st.f_frsize));
    info.insert(QStringLiteral("FreeSpace"), Bytes(st.f_bavail, st.f_frsize));
    // Asked anew at every refresh: a volume remounted read-only follows.
    if (st.f_flag & ST_RDONLY)
        info.insert(QStringLiteral("ReadOnly"), true);
    return info;
}
