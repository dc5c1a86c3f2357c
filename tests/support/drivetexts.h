#pragma once

// The texts the program shows for a real mounted drive, from its figures now.

#include "sizeformat.h"

#include <QStorageInfo>
#include <QString>

// A drive entry of the menu.
inline QString DriveEntryText(const QString &label, const QString &mountPoint)
{
    const QStorageInfo volume(mountPoint);
    return QStringLiteral("%1 (%2)  (%3 free)").arg(label, mountPoint, FormatSize(RoundUpTo4KiB(volume.bytesAvailable())));
}

// What a screen reader hears of a drive entry beside its text: the used share
// rounded down, the free space as the entry shows it, and whether it is low.
inline QString DriveDescription(const QString &mountPoint)
{
    const QStorageInfo volume(mountPoint);
    const qint64 total = volume.bytesTotal();
    const qint64 free = volume.bytesAvailable();
    const qint64 used = total - free;
    const bool low = free * 20 <= total && free <= Q_INT64_C(5000000000);
    return QStringLiteral("%1 % used, %2 free%3")
        .arg(used * 100 / total)
        .arg(FormatSize(RoundUpTo4KiB(free)), low ? QStringLiteral(", low on space") : QString());
}

// The warning about one low drive.
inline QString LowSpaceMessage(const QString &label, const QString &mountPoint)
{
    const QStorageInfo volume(mountPoint);
    return QStringLiteral("The following disk space is low:\n\n%1 (%2) (%3 total, %4 free)\n")
        .arg(label, mountPoint, FormatSize(RoundUpTo4KiB(volume.bytesTotal())),
             FormatSize(RoundUpTo4KiB(volume.bytesAvailable())));
}
