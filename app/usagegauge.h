#pragma once

#include "spaceinfo.h"

#include <QIcon>

// The drive icon with the gauge, drawn at whatever size in device pixels it
// is asked for (a menu at scale 1.5 asks for 24), so it is never a 32 px
// drawing shrunk. Its one available size is 32 x 32.
QIcon UsageIcon(const QIcon &driveIcon, const SpaceInfo &space);
