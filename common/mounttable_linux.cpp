#include "mounttable_linux.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

MountTableCache::MountTableCache(const QString &mountInfoPath, const QString &mountsPath)
{
    m_fd = ::open(QFile::encodeName(mountInfoPath).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        m_mountInfo = false;
        m_fd = ::open(QFile::encodeName(mountsPath).constData(), O_RDONLY | O_CLOEXEC);
    }
}

MountTableCache::~MountTableCache()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

MountTableCache &MountTableCache::system()
{
    // Never destroyed: a worker stuck in a volume query may return while
    // the program exits.
    static auto *cache = new MountTableCache;
    return *cache;
}

std::shared_ptr<const MountSnapshot> MountTableCache::read()
{
    auto snapshot = std::make_shared<MountSnapshot>();
    if (m_fd < 0)
        return snapshot;
    // Files in /proc report a size of 0: read from the start to the end.
    QByteArray text;
    char buffer[16384];
    if (::lseek(m_fd, 0, SEEK_SET) == 0) {
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, got);
        }
    }
    snapshot->entries = m_mountInfo ? ParseMountInfo(text) : ParseMounts(text);
    snapshot->drives = SelectDrives(snapshot->entries);
    return snapshot;
}

std::shared_ptr<const MountSnapshot> MountTableCache::current()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return m_snapshot ? m_snapshot : (m_snapshot = read());
    // Polling takes the mark off; a change after the poll and before the
    // read is in what is read, and marks the file again: read once more then.
    pollfd watch{m_fd, POLLPRI, 0};
    const bool changed = ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR));
    if (!m_snapshot || changed)
        m_snapshot = read();
    return m_snapshot;
}
