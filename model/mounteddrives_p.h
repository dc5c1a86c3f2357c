#pragma once

#include "drivesource.h"

// The machine's drives with what is mounted at each, one file per platform.
QList<DriveSource::MountedDrive> SystemMountedDrives();
