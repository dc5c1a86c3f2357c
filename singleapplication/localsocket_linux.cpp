#include "localsocket_p.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The address for a socket path; false when the path does not fit.
bool socketAddress(const QString &name, sockaddr_un &address)
{
    const QByteArray path = QFile::encodeName(name);
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

constexpr int AcceptPauseMs = 100;

int newSocket()
{
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Waits up to the deadline for events on fd; the events that came, 0 on timeout.
short waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(qMin<qint64>(deadline.remainingTime(), 24 * 3600 * 1000)));
        if (r > 0)
            return p.revents;
        if (r == 0 || errno != EINTR)
            return 0;
    }
}

} // namespace

struct LocalSocket::Private
{
    qint64 fill();
    void settleReading();
    qint64 flush();
    void close();

    LocalSocket *q = nullptr;
    int fd = -1;
    QByteArray readBuffer;
    qint64 readBufferSize = 0;
    QByteArray writeBuffer;
    bool peerGone = false;
    bool closeWhenWritten = false;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

LocalSocket::LocalSocket(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->q = this;
}

LocalSocket::LocalSocket(std::unique_ptr<Private> d, QObject *parent) : QObject(parent), d(std::move(d))
{
    this->d->q = this;
    init();
}

LocalSocket::~LocalSocket()
{
    if (d->fd >= 0)
        ::close(d->fd);
}

// Watches a connected descriptor.
void LocalSocket::init()
{
    d->readNotifier = new QSocketNotifier(qintptr(d->fd), QSocketNotifier::Read, this);
    connect(d->readNotifier, &QSocketNotifier::activated, this, [this] {
        if (d->fill() > 0)
            emit readyRead();
        d->settleReading();
    });
    d->writeNotifier = new QSocketNotifier(qintptr(d->fd), QSocketNotifier::Write, this);
    d->writeNotifier->setEnabled(false);
    connect(d->writeNotifier, &QSocketNotifier::activated, this, [this] { d->flush(); });
}

bool LocalSocket::connectToServer(const QString &name, int timeout)
{
    abort();
    sockaddr_un address{};
    if (!socketAddress(name, address))
        return false;
    const QDeadlineTimer deadline(qMax(0, timeout));
    for (;;) {
        const int fd = newSocket();
        if (fd < 0)
            return false;
        int r = -1;
        do {
            r = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            d->fd = fd;
            d->peerGone = false;
            init();
            return true;
        }
        const int error = errno;
        ::close(fd);
        // A full backlog: the instance is taking connections; ask again
        // shortly. Anything else (nobody listens) is for the caller to judge.
        if (error != EAGAIN || deadline.remainingTime() < 5)
            return false;
        QThread::msleep(5);
    }
}

bool LocalSocket::isConnected() const
{
    return d->fd >= 0;
}

qintptr LocalSocket::socketDescriptor() const
{
    return d->fd;
}

void LocalSocket::setReadBufferSize(qint64 size)
{
    d->readBufferSize = size;
}

qint64 LocalSocket::bytesAvailable() const
{
    return d->readBuffer.size();
}

QByteArray LocalSocket::read(qint64 maxBytes)
{
    const qsizetype n = qsizetype(qBound<qint64>(0, maxBytes, d->readBuffer.size()));
    const QByteArray got = d->readBuffer.left(n);
    d->readBuffer.remove(0, n);
    d->settleReading();
    return got;
}

qint64 LocalSocket::write(const QByteArray &data)
{
    if (d->fd < 0)
        return -1;
    d->writeBuffer += data;
    d->flush();
    return data.size();
}

qint64 LocalSocket::bytesToWrite() const
{
    return d->writeBuffer.size();
}

bool LocalSocket::waitForBytesWritten(int timeout)
{
    const QDeadlineTimer deadline(qMax(0, timeout));
    while (d->fd >= 0 && !d->writeBuffer.isEmpty()) {
        if (!(waitFor(d->fd, POLLOUT, deadline) & (POLLOUT | POLLERR | POLLHUP)))
            return false;
        if (d->flush() > 0)
            return true;
    }
    return false;
}

bool LocalSocket::waitForReadyRead(int timeout)
{
    const QDeadlineTimer deadline(qMax(0, timeout));
    while (d->fd >= 0) {
        if (!waitFor(d->fd, POLLIN, deadline))
            return false;
        const qint64 got = d->fill();
        if (got > 0) {
            emit readyRead();
            d->settleReading();
            return true;
        }
        if (got < 0) {
            d->settleReading();
            return false;
        }
    }
    return false;
}

bool LocalSocket::waitForDisconnected(int timeout)
{
    const QDeadlineTimer deadline(qMax(0, timeout));
    while (d->fd >= 0) {
        if (!waitFor(d->fd, POLLIN, deadline))
            return false;
        if (d->fill() < 0) {
            d->settleReading();
            return true;
        }
    }
    return true;
}

void LocalSocket::abort()
{
    d->writeBuffer.clear();
    d->close();
}

void LocalSocket::disconnectFromServer()
{
    if (d->writeBuffer.isEmpty())
        d->close();
    else
        d->closeWhenWritten = true;
}

// Reads what the kernel has queued into the read buffer, up to its size:
// the bytes read, 0 when none came, -1 once the other end has hung up.
qint64 LocalSocket::Private::fill()
{
    qint64 total = 0;
    char chunk[16 * 1024];
    while (fd >= 0) {
        qint64 room = sizeof(chunk);
        if (readBufferSize > 0)
            room = qMin(room, readBufferSize - readBuffer.size());
        if (room <= 0)
            break;
        const ssize_t n = ::recv(fd, chunk, size_t(room), MSG_DONTWAIT);
        if (n > 0) {
            readBuffer.append(chunk, qsizetype(n));
            total += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        peerGone = true; // end of stream, or the connection broke
        return total > 0 ? total : -1;
    }
    return total;
}

// After a read: close on a hang-up once its data is read, and watch the
// socket only while there is room to read into.
void LocalSocket::Private::settleReading()
{
    if (fd < 0)
        return;
    if (peerGone && readBuffer.isEmpty()) {
        close();
        return;
    }
    const bool room = readBufferSize <= 0 || readBuffer.size() < readBufferSize;
    if (readNotifier)
        readNotifier->setEnabled(room && !peerGone);
}

// Writes what the kernel takes now; the bytes written, -1 on a broken line.
qint64 LocalSocket::Private::flush()
{
    qint64 total = 0;
    while (fd >= 0 && !writeBuffer.isEmpty()) {
        const ssize_t n = ::send(fd, writeBuffer.constData(), size_t(writeBuffer.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            writeBuffer.remove(0, qsizetype(n));
            total += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        writeBuffer.clear();
        close();
        return -1;
    }
    if (writeNotifier)
        writeNotifier->setEnabled(fd >= 0 && !writeBuffer.isEmpty());
    if (total > 0)
        emit q->bytesWritten(total);
    if (closeWhenWritten && writeBuffer.isEmpty())
        close();
    return total;
}

void LocalSocket::Private::close()
{
    if (fd < 0)
        return;
    // Later: this may run inside a notifier's own signal.
    for (QSocketNotifier *notifier : {readNotifier, writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    readNotifier = nullptr;
    writeNotifier = nullptr;
    ::close(fd);
    fd = -1;
    closeWhenWritten = false;
    emit q->disconnected();
}

struct LocalServer::Private
{
    void acceptPending();

    LocalServer *q = nullptr;
    int fd = -1;
    int maxPending = 30;
    QByteArray path;
    QString error;
    QSocketNotifier *notifier = nullptr;
    QList<LocalSocket *> pending;
};

LocalServer::LocalServer(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->q = this;
}

LocalServer::~LocalServer()
{
    close();
}

void LocalServer::setMaxPendingConnections(int count)
{
    d->maxPending = qMax(1, count);
}

bool LocalServer::listen(const QString &name)
{
    close();
    sockaddr_un address{};
    if (!socketAddress(name, address)) {
        d->error = QStringLiteral("the name is too long for a socket address");
        return false;
    }
    const int fd = newSocket();
    if (fd < 0) {
        d->error = QString::fromLocal8Bit(::strerror(errno));
        return false;
    }
    // Reached only by this user: the socket file is the owner's alone
    // (0700, as Qt's user-only servers make it), in a directory that already is.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        d->error = QString::fromLocal8Bit(::strerror(errno));
        ::close(fd);
        return false;
    }
    if (::chmod(address.sun_path, S_IRWXU) != 0 || ::listen(fd, d->maxPending) != 0) {
        d->error = QString::fromLocal8Bit(::strerror(errno));
        ::unlink(address.sun_path);
        ::close(fd);
        return false;
    }
    d->fd = fd;
    d->path = QByteArray(address.sun_path);
    d->notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] { d->acceptPending(); });
    return true;
}

void LocalServer::close()
{
    if (d->fd < 0)
        return;
    d->notifier->setEnabled(false);
    d->notifier->deleteLater();
    d->notifier = nullptr;
    ::close(d->fd);
    d->fd = -1;
    ::unlink(d->path.constData());
    d->path.clear();
}

QString LocalServer::errorString() const
{
    return d->error;
}

LocalSocket *LocalServer::nextPendingConnection()
{
    if (d->pending.isEmpty())
        return nullptr;
    LocalSocket *socket = d->pending.takeFirst();
    socket->setParent(nullptr);
    if (d->notifier)
        d->notifier->setEnabled(true);
    return socket;
}

// Takes one waiting connection per notice, so that the owner, which takes
// each at once, never holds more descriptors than it serves plus this one.
void LocalServer::Private::acceptPending()
{
    if (fd < 0 || pending.size() >= maxPending)
        return;
    int connection = -1;
    do {
        connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (connection < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (connection < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Out of descriptors, say: the newcomer waits in the backlog
            // while we pause, rather than spin on the notice.
            notifier->setEnabled(false);
            QTimer::singleShot(AcceptPauseMs, q, [this] {
                if (notifier)
                    notifier->setEnabled(pending.size() < maxPending);
            });
        }
        return;
    }
    auto socketPrivate = std::make_unique<LocalSocket::Private>();
    socketPrivate->fd = connection;
    pending.append(new LocalSocket(std::move(socketPrivate), q));
    notifier->setEnabled(pending.size() < maxPending);
    emit q->newConnection();
}

bool LocalServer::removeServer(const QString &name)
{
    const QByteArray path = QFile::encodeName(name);
    return ::unlink(path.constData()) == 0 || errno == ENOENT;
}
