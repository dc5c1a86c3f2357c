#pragma once

#include <QString>
#include <QStringList>

// The drives a person would call drives, in the platform's order, each as a
// drive path: the root with one trailing forward slash ("D:/", "/", "/mnt/data/").
QStringList ListDrives();

// True when the directory lists at least one entry (files, system entries or
// directories, "." and ".." not counted). Stops at the first entry, so the
// cost does not grow with the size of the directory.
bool DirectoryHasEntries(const QString &path);

// The drive path with native separators, as the volume queries want it ("D:\").
QString NativeRoot(const QString &drivePath);

// The drive paths of the letters set in a Windows unit mask, as a device
// broadcast gives them: bit 0 is A:, bit 25 is Z:.
QStringList DrivePathsOfUnitMask(quint32 mask);

// The short name shown for a drive: the native root without its trailing
// separator ("D:", "/mnt/data"), and the root itself where that leaves nothing ("/").
QString DriveName(const QString &drivePath);
