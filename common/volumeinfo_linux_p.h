#pragma once

#include <QString>

// The label udev gives the device in linkDir (/dev/disk/by-label): the name
// of the link there that leads to it, udev's \xHH escapes undone; empty
// where none does. How a desktop names a volume whose device it may not read.
QString LabelFromLinks(const QString &device, const QString &linkDir);
