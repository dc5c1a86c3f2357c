#include "drivewords.h"

#include "displaytext.h"
#include "drives.h"
#include "sizeformat.h"

#include <QStringList>

namespace DriveWords {

QString FreeText(const std::optional<SpaceInfo> &space)
{
    // Figures never told are not known: not 0 bytes free, nor low.
    return space ? QStringLiteral("%1 free").arg(FormatSize(RoundUpTo4KiB(space->free)))
                 : QStringLiteral("not answering");
}

QString EntryText(const QString &label, const QString &drivePath, const std::optional<SpaceInfo> &space)
{
    return DriveLine(label, DriveName(drivePath)) + QStringLiteral("  (") + FreeText(space) + u')';
}

QString Description(const std::optional<SpaceInfo> &space, Answer answer, const QString &forecast)
{
    const QString notAnswering = QStringLiteral("not answering");
    if (!space)
        return notAnswering;
    QStringList parts;
    // Rounded down: "100 % used" only when nothing is left.
    if (space->total > 0) {
        const qint64 used = qBound<qint64>(0, space->total - space->free, space->total);
        const int percent = used == space->total ? 100 : qMin(99, int(double(used) * 100.0 / double(space->total)));
        parts << QStringLiteral("%1 % used").arg(percent);
    }
    // The same figure as the entry's text.
    parts << FreeText(space);
    // Nothing can be freed on it: never low, whatever its figures.
    if (space->readOnly)
        parts << QStringLiteral("read-only");
    if (IsLowOnSpace(*space))
        parts << QStringLiteral("low on space");
    if (!forecast.isEmpty())
        parts << forecast;
    if (answer != Answer::Answering)
        parts << notAnswering;
    return parts.join(QStringLiteral(", "));
}

QString LowSpaceNotice(const QList<LowDrive> &low)
{
    QStringList named;
    for (const LowDrive &drive : low)
        named << DriveLine(drive.label, DriveName(drive.drivePath));
    return named.isEmpty() ? QString() : QStringLiteral("Low on space: ") + named.join(QStringLiteral(", "));
}

QString WarningText(const QString &label, const QString &drivePath, const SpaceInfo &space)
{
    return QStringLiteral("The following disk space is low:\n\n%1 (%2 total, %3 free)\n")
        .arg(DriveLine(label, DriveName(drivePath)), FormatSize(RoundUpTo4KiB(space.total)),
             FormatSize(RoundUpTo4KiB(space.free)));
}

} // namespace DriveWords
