#pragma once

#include <QIcon>

// The icon the platform shows for a hard drive, as QFileIconProvider gives it.
QIcon DriveIcon();
