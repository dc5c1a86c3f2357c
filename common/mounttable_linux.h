#pragma once

#include "mounttable.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

// The mount table as parsed once, with the drives chosen from it.
struct MountSnapshot
{
    QList<MountEntry> entries;
    QStringList drives; // SelectDrives(entries)
};

// Keeps the mount table parsed and reads it again only when the kernel says
// it changed: an open /proc/self/mountinfo polls POLLPRI (with POLLERR) once
// after every mount or unmount, and each open file keeps that mark for
// itself, so this one sees every change whoever else polls the table.
// (/proc/mounts, the fallback where mountinfo cannot be opened, marks the
// same way; a plain file never does and is read once.) The file is opened
// when the cache is made, and shows the mount namespace the process was in
// then: a process that moves into a namespace of its own does so first. Safe from any
// thread: the lock is held only while the table is read, which touches no
// drive, never while a caller uses what it got.
class MountTableCache
{
public:
    explicit MountTableCache(const QString &mountInfoPath = QStringLiteral("/proc/self/mountinfo"),
                             const QString &mountsPath = QStringLiteral("/proc/mounts"));
    ~MountTableCache();
    MountTableCache(const MountTableCache &) = delete;
    MountTableCache &operator=(const MountTableCache &) = delete;

    // The table as it is now: the one kept, unless it changed since.
    std::shared_ptr<const MountSnapshot> current();

    // The process's own table, for the drive list and the volume queries.
    static MountTableCache &system();

private:
    std::shared_ptr<const MountSnapshot> read();

    std::mutex m_mutex;
    int m_fd = -1;
    bool m_mountInfo = true; // which format m_fd holds
    std::shared_ptr<const MountSnapshot> m_snapshot;
};
