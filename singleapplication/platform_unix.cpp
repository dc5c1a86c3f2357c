#include "singleinstance_p.h"

#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleInstancePlatform {

QByteArray userIdentity()
{
    return QByteArray::number(qulonglong(::geteuid()));
}

QString normalisedExecutablePath(const QString &path)
{
    return path;
}

int maxServerNameLength()
{
    return int(sizeof(sockaddr_un::sun_path)) - 2; // room for the NUL, and Qt keeps one spare
}

bool peerIsSameUser(qintptr socketDescriptor)
{
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(int(socketDescriptor), &uid, &gid) != 0)
        return false;
    return uid == ::geteuid();
#endif
}

#ifdef O_PATH
constexpr int DirectoryHandle = O_PATH; // a handle to name the directory by, no more
#else
constexpr int DirectoryHandle = O_RDONLY;
#endif

ServerAddress::ServerAddress(const QString &directory, const QString &fileName)
    : m_name(directory + u'/' + fileName)
{
    if (QFile::encodeName(m_name).size() <= maxServerNameLength())
        return;
    // Too long for sun_path, and there is no bindat(). Our own descriptor of
    // the directory names it in a few bytes, so the socket file stays in the
    // private directory where it was; no other place has to be made and
    // trusted. Not inherited: a launched program must not keep it.
    const int fd = ::open(QFile::encodeName(directory).constData(), DirectoryHandle | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const QByteArray viaDescriptor = "/proc/self/fd/" + QByteArray::number(fd);
    struct stat opened{};
    struct stat named{};
    // Only where /proc leads to that very directory; else the long path
    // stays and fails to listen or connect, as any unusable name does.
    if (::fstat(fd, &opened) != 0 || ::stat(viaDescriptor.constData(), &named) != 0
        || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        ::close(fd);
        return;
    }
    m_handle = fd;
    m_name = QFile::decodeName(viaDescriptor) + u'/' + fileName;
}

ServerAddress::~ServerAddress()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
}

static int openForLocking(const QString &path, int flags)
{
    return ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0600);
}

GuardLock::GuardLock(const QString &path)
{
    const int fd = openForLocking(path, O_RDWR | O_CREAT);
    if (fd < 0)
        return;
    // Bounded: a guard holder stopped by a debugger must not hang every later start.
    for (int i = 0; i < 200; ++i) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_handle = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        QThread::msleep(10);
    }
    ::close(fd);
}

GuardLock::~GuardLock()
{
    if (m_handle >= 0)
        ::close(int(m_handle)); // closing drops the flock
}

bool isLockHeld(const QString &lockFilePath)
{
    const int fd = openForLocking(lockFilePath, O_RDONLY);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

qintptr holdLock(const QString &lockFilePath)
{
    const int fd = openForLocking(lockFilePath, O_RDONLY);
    if (fd < 0)
        return -1;
    // QLockFile may already hold a flock on its own descriptor; then ours is
    // refused, but the file is locked all the same, which is what matters.
    if (::flock(fd, LOCK_EX | LOCK_NB) == -1 && errno != EWOULDBLOCK) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void releaseLock(qintptr handle)
{
    if (handle >= 0)
        ::close(int(handle));
}

} // namespace SingleInstancePlatform
