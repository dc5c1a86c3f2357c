#include "volumeinfo.h"

#include "volumeapi_win_p.h"

QString GetVolumeName(const QString &root)
{
    std::wstring label;
    if (!QueryWin32VolumeLabel(root.toStdWString(), label))
        return {};
    return QString::fromStdWString(label);
}

QVariantMap GetSpaceInfo(const QString &path)
{
    Win32SpaceInfo space;
    if (!QueryWin32SpaceInfo(path.toStdWString(), space))
        return {};
    // The counts are unsigned; stored as signed they hold up to 2^63 - 1 bytes.
    QVariantMap info;
    info.insert(QStringLiteral("TotalSpace"), qlonglong(ClampedByteCount(space.totalBytes)));
    info.insert(QStringLiteral("FreeSpace"), qlonglong(ClampedByteCount(space.freeBytesForCaller)));
    if (space.readOnly)
        info.insert(QStringLiteral("ReadOnly"), true);
    return info;
}
