#include "localsocket_p.h"

#include <QLocalServer>
#include <QLocalSocket>

// Qt's named pipes, as they are: their writes complete once the other end
// has read them, which the instance's acknowledgement relies on.
struct LocalSocket::Private
{
    QLocalSocket *socket = nullptr;
};

LocalSocket::LocalSocket(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->socket = new QLocalSocket(this);
    init();
}

LocalSocket::LocalSocket(std::unique_ptr<Private> d, QObject *parent) : QObject(parent), d(std::move(d))
{
    this->d->socket->setParent(this);
    init();
}

LocalSocket::~LocalSocket() = default;

void LocalSocket::init()
{
    connect(d->socket, &QLocalSocket::readyRead, this, &LocalSocket::readyRead);
    connect(d->socket, &QLocalSocket::bytesWritten, this, &LocalSocket::bytesWritten);
    connect(d->socket, &QLocalSocket::disconnected, this, &LocalSocket::disconnected);
}

bool LocalSocket::connectToServer(const QString &name, int timeout)
{
    d->socket->connectToServer(name);
    return d->socket->waitForConnected(timeout);
}

bool LocalSocket::isConnected() const
{
    return d->socket->state() == QLocalSocket::ConnectedState;
}

qintptr LocalSocket::socketDescriptor() const
{
    return d->socket->socketDescriptor();
}

void LocalSocket::setReadBufferSize(qint64 size)
{
    d->socket->setReadBufferSize(size);
}

qint64 LocalSocket::bytesAvailable() const
{
    return d->socket->bytesAvailable();
}

QByteArray LocalSocket::read(qint64 maxBytes)
{
    return d->socket->read(maxBytes);
}

qint64 LocalSocket::write(const QByteArray &data)
{
    return d->socket->write(data);
}

qint64 LocalSocket::bytesToWrite() const
{
    return d->socket->bytesToWrite();
}

bool LocalSocket::waitForBytesWritten(int timeout)
{
    return d->socket->waitForBytesWritten(timeout);
}

bool LocalSocket::waitForReadyRead(int timeout)
{
    return d->socket->waitForReadyRead(timeout);
}

bool LocalSocket::waitForDisconnected(int timeout)
{
    return d->socket->waitForDisconnected(timeout);
}

void LocalSocket::abort()
{
    d->socket->abort();
}

void LocalSocket::disconnectFromServer()
{
    d->socket->disconnectFromServer();
}

struct LocalServer::Private
{
    QLocalServer *server = nullptr;
};

LocalServer::LocalServer(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->server = new QLocalServer(this);
    // The pipe's ACL admits this user only.
    d->server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(d->server, &QLocalServer::newConnection, this, &LocalServer::newConnection);
}

LocalServer::~LocalServer() = default;

void LocalServer::setMaxPendingConnections(int count)
{
    d->server->setMaxPendingConnections(count);
}

bool LocalServer::listen(const QString &name)
{
    return d->server->listen(name);
}

void LocalServer::close()
{
    d->server->close();
}

QString LocalServer::errorString() const
{
    return d->server->errorString();
}

LocalSocket *LocalServer::nextPendingConnection()
{
    QLocalSocket *socket = d->server->nextPendingConnection();
    if (!socket)
        return nullptr;
    auto socketPrivate = std::make_unique<LocalSocket::Private>();
    socketPrivate->socket = socket;
    return new LocalSocket(std::move(socketPrivate), nullptr);
}

bool LocalServer::removeServer(const QString &name)
{
    return QLocalServer::removeServer(name);
}
