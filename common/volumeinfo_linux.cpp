#include "volumeinfo.h"
#include "volumeinfo_linux_p.h"

#include "filenames.h"
#include "mounttable_linux.h"

#include <QDir>

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace {

enum class Probe { Found, NotFound, Unreadable };

// The file system's own label, read from the device itself (needs read
// access to it, which root has). A probe of its own, with no cache file: the
// shared cache would give the label of the image a reused loop device held
// before. NotFound when no file system of the asked type is on the device.
Probe ProbeLabel(const QByteArray &device, const QByteArray &fsType, QString &label)
{
    blkid_probe probe = blkid_new_probe_from_filename(device.constData());
    if (!probe)
        return Probe::Unreadable;
    blkid_probe_enable_partitions(probe, 0);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    if (!fsType.isEmpty()) {
        char *types[] = {const_cast<char *>(fsType.constData()), nullptr};
        blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, types);
    }
    Probe found = Probe::NotFound;
    if (blkid_do_safeprobe(probe) == 0) {
        const char *value = nullptr;
        label = blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value ? QString::fromUtf8(value)
                                                                                         : QString();
        found = Probe::Found;
    }
    blkid_free_probe(probe);
    return found;
}

QString ReadFileSystemLabel(const QString &device, const QString &fsType)
{
    const QByteArray path = EncodeFileName(device);
    // The mount table names the type, so one superblock is read rather than
    // every kind blkid knows; refreshes ask every fifteen seconds. Where the
    // kernel's name for the type is not blkid's (ntfs3, fuseblk), look at all.
    QString label;
    switch (ProbeLabel(path, fsType.toUtf8(), label)) {
    case Probe::Found:
        return label;
    case Probe::NotFound:
        ProbeLabel(path, QByteArray(), label);
        return label;
    case Probe::Unreadable:
        break;
    }
    // A user who may not read the device: the name udev read for it.
    return LabelFromLinks(device, QStringLiteral("/dev/disk/by-label"));
}

// The label the mounted file system itself holds, asked of the kernel: one
// ioctl on its root instead of reading the device's superblock, and what a
// label changed while mounted (e2label does it with this call's twin) says at
// once. Only for the types whose kernel drivers answer it, and only their
// labels are read this way: for the others, nullopt, and the device is read.
std::optional<QString> MountedLabel(const QString &mountPoint, const QString &fsType)
{
    static const QStringList Answering = {QStringLiteral("ext2"), QStringLiteral("ext3"), QStringLiteral("ext4"),
                                          QStringLiteral("btrfs"), QStringLiteral("xfs")};
    if (!Answering.contains(fsType))
        return std::nullopt;
    const int fd = ::open(EncodeFileName(mountPoint).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char label[FSLABEL_MAX + 1] = {};
    const bool ok = ::ioctl(fd, FS_IOC_GETFSLABEL, label) == 0;
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return QString::fromUtf8(label, qsizetype(::strnlen(label, FSLABEL_MAX)));
}

qlonglong Bytes(unsigned long long blocks, unsigned long long blockSize)
{
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(blocks, blockSize, &bytes) || bytes > static_cast<unsigned long long>(std::numeric_limits<qlonglong>::max()))
        return std::numeric_limits<qlonglong>::max();
    return qlonglong(bytes);
}

// udev writes bytes outside its safe set as \xHH in link names.
QByteArray UnescapeUdev(const QByteArray &name)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < name.size(); ++i) {
        bool ok = false;
        const int value = name.mid(i + 2, 2).toInt(&ok, 16);
        if (name.at(i) == '\\' && i + 3 < name.size() && name.at(i + 1) == 'x' && ok) {
            bytes += char(value);
            i += 3;
        } else {
            bytes += name.at(i);
        }
    }
    return bytes;
}

} // namespace

QString LabelFromLinks(const QString &device, const QString &linkDir)
{
    char resolved[PATH_MAX];
    if (!::realpath(EncodeFileName(device).constData(), resolved))
        return {};
    const QString wanted = DecodeFileName(resolved);
    const QByteArray dirPath = EncodeFileName(linkDir);
    DIR *dir = ::opendir(dirPath.constData());
    if (!dir)
        return {};
    QString label;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        if (length <= 0 || length == ssize_t(sizeof target))
            continue;
        // Links are relative ("../../sda1"): resolved as text, not one more
        // file-system call per link.
        const QString linked = DecodeFileName(QByteArray(target, length));
        if (QDir::cleanPath(QDir::isAbsolutePath(linked) ? linked : linkDir + u'/' + linked) == wanted) {
            label = QString::fromUtf8(UnescapeUdev(entry->d_name));
            break;
        }
    }
    ::closedir(dir);
    return label;
}

QString GetVolumeName(const QString &root)
{
    if (!QDir::isAbsolutePath(root))
        return {};
    // The device from the table as it was last parsed: a label query reads
    // no mount table of its own.
    const std::shared_ptr<const MountSnapshot> mounts = MountTableCache::system().current();
    const std::optional<MountEntry> mount = FindMount(mounts->entries, QDir::cleanPath(root));
    if (!mount || !mount->source.startsWith(u"/dev/"))
        return {};
    if (const std::optional<QString> label = MountedLabel(mount->mountPoint, mount->fsType))
        return *label;
    return ReadFileSystemLabel(mount->source, mount->fsType);
}

QVariantMap GetSpaceInfo(const QString &path)
{
    struct statvfs st {};
    if (::statvfs(EncodeFileName(path).constData(), &st) != 0)
        return {};
    QVariantMap info;
    info.insert(QStringLiteral("TotalSpace"), Bytes(st.f_blocks, st.f_frsize));
    info.insert(QStringLiteral("FreeSpace"), Bytes(st.f_bavail, st.f_frsize));
    // Asked anew at every refresh: a volume remounted read-only follows.
    if (st.f_flag & ST_RDONLY)
        info.insert(QStringLiteral("ReadOnly"), true);
    return info;
}
