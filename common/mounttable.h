#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One mounted file system as the kernel's mount table lists it.
struct MountEntry {
    int id = -1;            // mount ID, -1 where the table has none (/proc/mounts)
    int parentId = -1;
    QString deviceNumber;   // "major:minor"; empty where the table has none
    QString root;           // the directory of the file system that is mounted ("/" for all of it)
    QString mountPoint;
    QString fsType;
    QString source;         // "/dev/sda1", "server:/export", "tmpfs", ...
    QString superOptions;
};

// Undoes the octal escapes the kernel writes for blanks, tabs, newlines and
// backslashes (\040, \011, \012, \134, any \ooo) and reads the bytes as a
// file name, every byte kept (DecodeFileName).
QString DecodeMountField(const QByteArray &field);

// One line of /proc/self/mountinfo; nothing for a line that is not one.
std::optional<MountEntry> ParseMountInfoLine(const QByteArray &line);

// One line of /proc/mounts (source, mount point, type, options); nothing for
// a line that is not one.
std::optional<MountEntry> ParseMountsLine(const QByteArray &line);

QList<MountEntry> ParseMountInfo(const QByteArray &text);
QList<MountEntry> ParseMounts(const QByteArray &text);

// Reads the mount table from mountInfoPath, or from mountsPath where that
// cannot be read; empty when neither can.
QList<MountEntry> ReadMountTable(const QString &mountInfoPath = QStringLiteral("/proc/self/mountinfo"),
                                 const QString &mountsPath = QStringLiteral("/proc/mounts"));

// The drive path of a mount point: the mount point with one trailing slash.
QString DrivePathOfMountPoint(const QString &mountPoint);

// The mount that is visible at mountPoint (the last one mounted there).
std::optional<MountEntry> FindMount(const QList<MountEntry> &entries, const QString &mountPoint);

// The drive paths of the volumes a person calls drives, in table order, each
// once: the root file system, file systems on real devices and network
// shares; not pseudo file systems, memory and image file systems, snaps,
// boot partitions, bind mounts or mounts hidden under a later one.
QStringList SelectDrives(const QList<MountEntry> &entries);
