#pragma once

#include "spaceinfo.h"

#include <QList>
#include <QString>

#include <optional>

// Every text the program says about a drive, in one place: the menu entry's,
// its description for screen readers, the tray's notice of low drives and
// the low-space warning. Names are shown as they are (see displaytext.h).
namespace DriveWords {

// How a listed drive answers its queries, as its description says it.
enum class Answer { Answering, NotAnswering };

// What a row says of its free space: "976 KB free", or "not answering" for
// figures never told.
QString FreeText(const std::optional<SpaceInfo> &space);

// The entry's whole text before any shortening: "Photos (/mnt/photos)  (976 KB free)".
QString EntryText(const QString &label, const QString &drivePath, const std::optional<SpaceInfo> &space);

// A row's state in words, for screen readers and tool tips, beside its text:
// the used share and free space, then "read-only", "low on space", when it
// will be full at the pace it fills (forecast: FillForecast's words) and "not
// answering" when they hold: "97 % used, 976 KB free, low on space, full in
// about 4 minutes". Only "not answering" for figures never told.
QString Description(const std::optional<SpaceInfo> &space, Answer answer, const QString &forecast = QString());

// One low drive as the notice names it: "Photos (/mnt/photos)".
struct LowDrive
{
    QString label;
    QString drivePath;
};
// The tray's tool tip for the low drives: "Low on space: Photos (/mnt/photos)";
// empty when none is low.
QString LowSpaceNotice(const QList<LowDrive> &low);

// The warning's text for one low drive.
QString WarningText(const QString &label, const QString &drivePath, const SpaceInfo &space);

} // namespace DriveWords
