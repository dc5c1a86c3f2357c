#include "drives.h"

#include "filenames.h"
#include "mounttable_linux.h"

#include <QHash>
#include <QMutex>

#include <ctime>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QStringList ListDrives()
{
    // Asked on every tick: the table is parsed again only after it changed.
    return MountTableCache::system().current()->drives;
}

namespace {

bool ListsAnything(int fd)
{
    // A small read: the answer is among the first entries, and readdir()'s
    // 32 KiB reads would make a crowded root cost more on every tick.
    alignas(dirent64) char buffer[1024];
    for (;;) {
        const ssize_t length = ::getdents64(fd, buffer, sizeof buffer);
        if (length <= 0)
            return false;
        for (ssize_t offset = 0; offset < length;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + offset);
            // Hidden entries, "." and ".." among them, do not count.
            if (entry->d_name[0] != '.')
                return true;
            offset += entry->d_reclen;
        }
    }
}

struct KnownDirectory
{
    dev_t device;
    ino_t inode;
    timespec modified;
    bool hasEntries;
};

bool operator==(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A directory's modification time changes with every entry added or removed,
// so an answer stays good while it does not. Only times at least two seconds
// old are trusted, so file systems with coarse timestamps (FAT's two seconds)
// cannot hide a change made in the same tick of their clock.
bool IsSettled(const timespec &modified)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return modified.tv_sec + 2 < now.tv_sec;
}

} // namespace

bool DirectoryHasEntries(const QString &path)
{
    // Asked for every drive every three seconds; a crowded root must cost no
    // more than an empty one. Asked from worker threads, one of them perhaps
    // stuck on a dead share, so the lock is never held across a file-system
    // call; and never destroyed, since a stuck call may return during exit.
    static QBasicMutex mutex;
    static auto *known = new QHash<QString, KnownDirectory>;

    const QByteArray encoded = EncodeFileName(path);
    // On a network share every call is a round trip: a root that has not
    // changed is answered from one stat, without opening it.
    struct stat before {};
    if (::stat(encoded.constData(), &before) == 0 && S_ISDIR(before.st_mode) && IsSettled(before.st_mtim)) {
        const QMutexLocker locker(&mutex);
        const auto it = known->constFind(path);
        if (it != known->cend() && it->device == before.st_dev && it->inode == before.st_ino
            && it->modified == before.st_mtim)
            return it->hasEntries;
    }

    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const QMutexLocker locker(&mutex);
        known->remove(path);
        return false;
    }
    struct stat info {};
    const bool statOk = ::fstat(fd, &info) == 0;
    if (statOk && IsSettled(info.st_mtim)) {
        std::optional<bool> cached;
        {
            const QMutexLocker locker(&mutex);
            const auto it = known->constFind(path);
            if (it != known->cend() && it->device == info.st_dev && it->inode == info.st_ino
                && it->modified == info.st_mtim)
                cached = it->hasEntries;
        }
        if (cached) {
            ::close(fd);
            return *cached;
        }
    }

    const bool hasEntries = ListsAnything(fd);
    ::close(fd);
    if (statOk) {
        const QMutexLocker locker(&mutex);
        if (known->size() > 256)
            known->clear();
        known->insert(path, {info.st_dev, info.st_ino, info.st_mtim, hasEntries});
    }
    return hasEntries;
}
