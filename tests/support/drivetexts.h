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

// The warning about one low drive.
inline QString LowSpaceMessage(const QString &label, const QString &mountPoint)
{
    const QStorageInfo volume(mountPoint);
    return QStringLiteral("The following disk space is low:\n\n%1 (%2) (%3 total, %4 free)\n")
        .arg(label, mountPoint, FormatSize(RoundUpTo4KiB(volume.bytesTotal())),
             FormatSize(RoundUpTo4KiB(volume.bytesAvailable())));
}
