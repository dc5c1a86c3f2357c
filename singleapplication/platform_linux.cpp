#include "singleinstance_p.h"

#include "localsocket_p.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

Answer sendAnswer(LocalSocket &socket, const QByteArray &acknowledgement)
{
    // Straight to the socket, so the kernel's answer is ours: the bytes are
    // queued whole for a sender that still reads, or refused (EPIPE) once it
    // has shut its reading side or closed. Both happen under the sender's
    // socket lock, so there is no moment in between.
    const int fd = int(socket.socketDescriptor());
    if (fd < 0 || socket.bytesToWrite() > 0)
        return Answer::Refused;
    ssize_t sent = -1;
    do {
        sent = ::send(fd, acknowledgement.constData(), size_t(acknowledgement.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A part of it would not be taken for an answer by the sender either.
    return sent == acknowledgement.size() ? Answer::Delivered : Answer::Refused;
}

QByteArray stopAnswers(LocalSocket &socket, qint64 maxBytes)
{
    QByteArray got = socket.read(maxBytes);
    const int fd = int(socket.socketDescriptor());
    if (fd < 0)
        return got;
    // From here on the instance's send fails; what it queued before is read.
    ::shutdown(fd, SHUT_RD);
    char buffer[64];
    while (got.size() < maxBytes) {
        const ssize_t n = ::recv(fd, buffer, size_t(qMin<qint64>(sizeof(buffer), maxBytes - got.size())), MSG_DONTWAIT);
        if (n > 0)
            got.append(buffer, qsizetype(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    socket.abort();
    return got;
}

PeerProcess::PeerProcess(qintptr socketDescriptor)
{
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return;
    m_pid = cred.pid;
#  ifdef SYS_pidfd_open
    // While the peer is connected its id is its own; the pidfd keeps it so.
    const long fd = ::syscall(SYS_pidfd_open, pid_t(m_pid), 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        m_handle = qintptr(fd);
    }
#  endif
    // Without a pidfd (an older kernel) the id itself is asked after.
#else
    Q_UNUSED(socketDescriptor);
#endif
}

PeerProcess::~PeerProcess()
{
    if (m_handle != -1)
        ::close(int(m_handle));
}

// The state letter of /proc/PID/task/TID/stat; 0 when it cannot be read.
static char threadState(const QByteArray &statPath)
{
    const int fd = ::open(statPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    // "tid (comm) S ...": the state follows the last parenthesis.
    const QByteArray line(buffer, n);
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

// True when the process's main thread has ended and every thread left sits
// in uninterruptible sleep. Such a thread is stuck in the kernel on a call to
// a file system that does not answer; once the process has begun to end, it
// leaves that call only to end.
static bool onlyStuckThreadsLeft(qint64 pid)
{
    const QByteArray task = "/proc/" + QByteArray::number(pid) + "/task/";
    const char leader = threadState(task + QByteArray::number(pid) + "/stat");
    if (leader != 'Z' && leader != 'X')
        return false;
    const QStringList threads = QDir(QFile::decodeName(task)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &thread : threads) {
        if (thread.toLongLong() != pid && threadState(task + thread.toLatin1() + "/stat") != 'D')
            return false;
    }
    return true;
}

bool PeerProcess::waitForEnd(int timeout)
{
    if (!isKnown())
        return false;
    const QDeadlineTimer deadline(qMax(0, timeout));
    // Short slices: a process that only its stuck threads keep never ends
    // by itself, so its threads are looked at between them.
    constexpr qint64 SliceMs = 20;
    if (m_handle != -1) {
        pollfd p{int(m_handle), POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, int(qMin(deadline.remainingTime(), SliceMs)));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
            if (r == 0 && m_pid != 0 && onlyStuckThreadsLeft(m_pid))
                return true;
            if (deadline.hasExpired())
                return false;
        }
    }
    while (::kill(pid_t(m_pid), 0) == 0 || errno == EPERM) {
        if (onlyStuckThreadsLeft(m_pid))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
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

Place privatePlace()
{
    // Qt's runtime location is XDG_RUNTIME_DIR, else <temp>/runtime-<user>;
    // it answers only with a directory of ours, mode 0700, no symbolic link,
    // and makes the fallback so when it is missing.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!dir.isEmpty())
        return {dir, QString()};
    // Never a shared place such as /tmp: another user could hold the lock
    // there, or put a socket at its name.
    const passwd *user = ::getpwuid(::geteuid());
    const QString fallback = QDir::tempPath() + QLatin1String("/runtime-")
            + (user ? QFile::decodeName(user->pw_name) : QString::number(::geteuid()));
    return {QString(),
            QStringLiteral("no private runtime directory: XDG_RUNTIME_DIR is not set or not private, and "
                           "%1 is not a directory of this user with mode 0700")
                    .arg(fallback)};
}

QString lockName(const QString &directory, const QString &fileName)
{
    return directory + u'/' + fileName + QLatin1String(".lock");
}

InstanceLock::InstanceLock(const QString &name)
    : m_name(name)
{
}

InstanceLock::~InstanceLock()
{
    if (m_handle >= 0)
        ::close(int(m_handle)); // drops the flock; the file stays for the next holder
}

static QString errnoText(const QString &what, const QString &path)
{
    return QStringLiteral("cannot %1 the lock file %2: %3").arg(what, path, QString::fromLocal8Bit(::strerror(errno)));
}

InstanceLock::State InstanceLock::take()
{
    if (m_taken)
        return State::Taken;
    // Never removed: removing a lock file leaves a moment in which two
    // processes lock two different files of one name.
    const QByteArray path = QFile::encodeName(m_name);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = errnoText(QStringLiteral("open"), m_name);
        return State::Failed;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        m_error = QStringLiteral("the lock file %1 is not a file of this user").arg(m_name);
        return State::Failed;
    }
    // An instance holds the lock exclusively; a start that only asks holds it
    // shared for a moment (probe()). Wait out such moments, never an instance.
    QDeadlineTimer deadline(5000);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_handle = fd;
            m_taken = true;
            return State::Taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (errno == EWOULDBLOCK) {
            if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) {
                    ::close(fd);
                    return State::HeldElsewhere; // exclusively: an instance
                }
                if (errno != EINTR)
                    break;
            } else {
                ::flock(fd, LOCK_UN);
                if (deadline.hasExpired()) {
                    // Shared holders that do not let go are none of ours;
                    // whoever they are, do not run beside them.
                    ::close(fd);
                    return State::HeldElsewhere;
                }
                QThread::usleep(2000 + QRandomGenerator::global()->bounded(3000));
            }
        }
    }
    m_error = errnoText(QStringLiteral("lock"), m_name);
    ::close(fd);
    return State::Failed;
}

InstanceLock::State InstanceLock::probe()
{
    const int fd = ::open(QFile::encodeName(m_name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return State::Free; // nobody ever held it
        m_error = errnoText(QStringLiteral("open"), m_name);
        return State::Failed;
    }
    // A shared lock is refused only while an instance holds the lock; granted,
    // it is given back at once, and a start that met it meanwhile tries again.
    State state = State::Free;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            state = State::HeldElsewhere;
        } else {
            m_error = errnoText(QStringLiteral("lock"), m_name);
            state = State::Failed;
        }
    }
    ::close(fd);
    return state;
}

} // namespace SingleInstancePlatform
