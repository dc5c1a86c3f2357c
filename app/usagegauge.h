#pragma once

#include "common/spaceinfo.h"

#include <QIcon>
#include <QPixmap>

// Low: at most 5 % free and at most 5,000,000,000 bytes free; never for total 0.
bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes);
inline bool IsLowOnSpace(const SpaceInfo &space) { return IsLowOnSpace(space.free, space.total); }

// The drive icon on the 32 x 32 canvas the gauge is painted on; a theme
// without a 32 px drive icon gives a smaller one, centred.
QPixmap GaugeCanvas(const QIcon &driveIcon);

// The canvas with a gauge of the drive's usage across its lower part: green,
// or red for a low drive; no bar for total 0.
QIcon UsageIcon(QPixmap canvas, const SpaceInfo &space);
