#pragma once

#include "common/spaceinfo.h"

#include <QIcon>
#include <QPixmap>

// Low: at most 5 % free and at most 5,000,000,000 bytes free; never for total 0.
bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes);
inline bool IsLowOnSpace(const SpaceInfo &space) { return IsLowOnSpace(space.free, space.total); }

// The drive icon on the square canvas the gauge is painted on, side pixels
// wide (32 is the size the gauge is drawn for); a theme without a drive
// icon of that size gives a smaller one, centred.
QPixmap GaugeCanvas(const QIcon &driveIcon, int side = 32);

// Paints the gauge of the drive's usage across the canvas's lower part:
// green, or red for a low drive; no bar for total 0. Drawn for 32 x 32; a
// canvas of another size gets the same drawing at its own size, painted
// there rather than scaled from 32 px.
void PaintGauge(QPixmap &canvas, const SpaceInfo &space);

// The drive icon with the gauge, drawn at whatever size in device pixels it
// is asked for (a menu at scale 1.5 asks for 24), so it is never a 32 px
// drawing shrunk. Its one available size is 32 x 32.
QIcon UsageIcon(const QIcon &driveIcon, const SpaceInfo &space);
