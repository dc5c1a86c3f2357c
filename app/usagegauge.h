#pragma once

#include "common/spaceinfo.h"

#include <QIcon>

// Low: at most 5 % free and at most 5,000,000,000 bytes free; never for total 0.
bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes);
inline bool IsLowOnSpace(const SpaceInfo &space) { return IsLowOnSpace(space.free, space.total); }

// The drive icon with the gauge, drawn at whatever size in device pixels it
// is asked for (a menu at scale 1.5 asks for 24), so it is never a 32 px
// drawing shrunk. Its one available size is 32 x 32.
QIcon UsageIcon(const QIcon &driveIcon, const SpaceInfo &space);
