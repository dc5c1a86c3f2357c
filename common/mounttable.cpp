#include "mounttable.h"

#include "filenames.h"

#include <QFile>
#include <QHash>
#include <QSet>

namespace {

bool IsOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

QList<QByteArray> SplitFields(const QByteArray &line)
{
    QList<QByteArray> fields;
    for (const QByteArray &field : line.trimmed().split(' ')) {
        if (!field.isEmpty())
            fields << field;
    }
    return fields;
}

bool ParseNumber(const QByteArray &text, int &value)
{
    bool ok = false;
    value = text.toInt(&ok);
    return ok;
}

QString OptionValue(const QString &options, QLatin1String name)
{
    for (const QString &option : options.split(u',')) {
        if (option.startsWith(name) && option.size() > name.size() && option.at(name.size()) == u'=')
            return option.mid(name.size() + 1);
    }
    return {};
}

bool IsNetworkShare(const MountEntry &entry)
{
    // Never destroyed, as every table a drive query may read: a worker stuck
    // in a query can return while the program exits.
    static const auto *types = new QSet<QString>{
        QStringLiteral("nfs"), QStringLiteral("nfs4"), QStringLiteral("cifs"),
        QStringLiteral("smb3"), QStringLiteral("smbfs"), QStringLiteral("fuse.sshfs"),
    };
    return types->contains(entry.fsType);
}

// File systems that live in memory or are read-only images of software;
// some of them do sit on a /dev/ loop device.
bool IsMemoryOrImage(const MountEntry &entry)
{
    static const auto *types = new QSet<QString>{
        QStringLiteral("tmpfs"), QStringLiteral("ramfs"), QStringLiteral("devtmpfs"),
        QStringLiteral("squashfs"), QStringLiteral("erofs"), QStringLiteral("cramfs"),
        QStringLiteral("romfs"), QStringLiteral("overlay"), QStringLiteral("fuse.squashfuse"),
        QStringLiteral("fuse.snapfuse"),
    };
    return types->contains(entry.fsType);
}

bool IsAtOrBelow(const QString &path, QLatin1String dir)
{
    return path == dir || (path.startsWith(dir) && path.at(dir.size()) == u'/');
}

bool IsSystemPlace(const QString &mountPoint)
{
    return IsAtOrBelow(mountPoint, QLatin1String("/boot")) || IsAtOrBelow(mountPoint, QLatin1String("/efi"))
        || IsAtOrBelow(mountPoint, QLatin1String("/snap"));
}

// A bind mount shows a directory inside its file system as its root. A btrfs
// subvolume shows its own path there too, yet is the whole subvolume.
bool MountsWholeFileSystem(const MountEntry &entry)
{
    if (entry.root.isEmpty() || entry.root == u'/')
        return true;
    return entry.fsType == u"btrfs" && OptionValue(entry.superOptions, QLatin1String("subvol")) == entry.root;
}

bool IsDrive(const MountEntry &entry)
{
    if (IsSystemPlace(entry.mountPoint) || IsMemoryOrImage(entry) || !MountsWholeFileSystem(entry))
        return false;
    return IsNetworkShare(entry) || entry.source.startsWith(u"/dev/");
}

QString DeviceKey(const MountEntry &entry)
{
    return entry.deviceNumber.isEmpty() ? entry.source : entry.deviceNumber;
}

} // namespace

QString DecodeMountField(const QByteArray &field)
{
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size() && IsOctalDigit(field.at(i + 1))
            && IsOctalDigit(field.at(i + 2)) && IsOctalDigit(field.at(i + 3))) {
            const int value = (field.at(i + 1) - '0') * 64 + (field.at(i + 2) - '0') * 8 + (field.at(i + 3) - '0');
            if (value <= 0xff) {
                bytes += char(value);
                i += 3;
                continue;
            }
        }
        bytes += field.at(i);
    }
    return DecodeFileName(bytes);
}

std::optional<MountEntry> ParseMountInfoLine(const QByteArray &line)
{
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS
    const QList<QByteArray> fields = SplitFields(line);
    const qsizetype separator = fields.indexOf("-", 6);
    if (fields.size() < 6 || separator < 0 || fields.size() < separator + 3)
        return std::nullopt;
    MountEntry entry;
    if (!ParseNumber(fields.at(0), entry.id) || !ParseNumber(fields.at(1), entry.parentId)
        || !fields.at(2).contains(':'))
        return std::nullopt;
    entry.deviceNumber = QString::fromLatin1(fields.at(2));
    entry.root = DecodeMountField(fields.at(3));
    entry.mountPoint = DecodeMountField(fields.at(4));
    entry.fsType = DecodeMountField(fields.at(separator + 1));
    entry.source = DecodeMountField(fields.at(separator + 2));
    if (fields.size() > separator + 3)
        entry.superOptions = DecodeMountField(fields.at(separator + 3));
    if (!entry.mountPoint.startsWith(u'/'))
        return std::nullopt;
    return entry;
}

std::optional<MountEntry> ParseMountsLine(const QByteArray &line)
{
    // SOURCE MOUNTPOINT TYPE OPTIONS DUMP PASS
    const QList<QByteArray> fields = SplitFields(line);
    if (fields.size() < 3)
        return std::nullopt;
    MountEntry entry;
    entry.source = DecodeMountField(fields.at(0));
    entry.mountPoint = DecodeMountField(fields.at(1));
    entry.fsType = DecodeMountField(fields.at(2));
    if (fields.size() > 3)
        entry.superOptions = DecodeMountField(fields.at(3));
    if (!entry.mountPoint.startsWith(u'/'))
        return std::nullopt;
    return entry;
}

namespace {
template <typename LineParser>
QList<MountEntry> ParseLines(const QByteArray &text, LineParser parseLine)
{
    QList<MountEntry> entries;
    for (const QByteArray &line : text.split('\n')) {
        if (const auto entry = parseLine(line))
            entries << *entry;
    }
    return entries;
}
} // namespace

QList<MountEntry> ParseMountInfo(const QByteArray &text)
{
    return ParseLines(text, ParseMountInfoLine);
}

QList<MountEntry> ParseMounts(const QByteArray &text)
{
    return ParseLines(text, ParseMountsLine);
}

QList<MountEntry> ReadMountTable(const QString &mountInfoPath, const QString &mountsPath)
{
    // Files in /proc report a size of 0, so read them to the end rather than by size.
    QFile mountInfo(mountInfoPath);
    if (mountInfo.open(QIODevice::ReadOnly))
        return ParseMountInfo(mountInfo.readAll());
    QFile mounts(mountsPath);
    if (mounts.open(QIODevice::ReadOnly))
        return ParseMounts(mounts.readAll());
    return {};
}

QString DrivePathOfMountPoint(const QString &mountPoint)
{
    return mountPoint.endsWith(u'/') ? mountPoint : mountPoint + u'/';
}

std::optional<MountEntry> FindMount(const QList<MountEntry> &entries, const QString &mountPoint)
{
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->mountPoint == mountPoint)
            return *it;
    }
    return std::nullopt;
}

QStringList SelectDrives(const QList<MountEntry> &entries)
{
    // A later mount on the same mount point hides the earlier ones.
    QHash<QString, qsizetype> visible;
    for (qsizetype i = 0; i < entries.size(); ++i)
        visible.insert(entries.at(i).mountPoint, i);

    QStringList drives;
    QSet<QString> devices;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const MountEntry &entry = entries.at(i);
        if (visible.value(entry.mountPoint) != i)
            continue;
        // The root is always a drive, whatever it is mounted from (an overlay in a container).
        if (entry.mountPoint != u'/' && (!IsDrive(entry) || devices.contains(DeviceKey(entry))))
            continue;
        const QString path = DrivePathOfMountPoint(entry.mountPoint);
        if (drives.contains(path))
            continue;
        drives << path;
        devices.insert(DeviceKey(entry));
    }
    return drives;
}
