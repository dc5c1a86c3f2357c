#pragma once

#include <QObject>
#include <QString>

#include <memory>

// The instance's socket and a later start's end of it, as much as the
// single-instance protocol needs: a Unix domain stream socket on Unix, Qt's
// named pipe (QLocalSocket, QLocalServer) on Windows. Each platform's file
// defines Private.

// One connection. The wait... calls block up to timeout ms, for a later start
// that has nothing else to do; the instance's connections only signal.
class LocalSocket : public QObject
{
    Q_OBJECT
public:
    explicit LocalSocket(QObject *parent = nullptr);
    ~LocalSocket() override;

    // Connects to the server name, waiting up to timeout ms; false when
    // nobody listens there (yet) or it does not take the connection in time.
    bool connectToServer(const QString &name, int timeout);
    bool isConnected() const;
    // The socket's descriptor (a pipe handle on Windows); -1 when closed.
    qintptr socketDescriptor() const;
    // At most this much is read ahead of the reader; 0 means no limit.
    void setReadBufferSize(qint64 size);

    qint64 bytesAvailable() const;
    QByteArray read(qint64 maxBytes);
    // Queues data; bytesWritten() tells of each part that left.
    qint64 write(const QByteArray &data);
    qint64 bytesToWrite() const;

    // True when some queued data left within timeout ms.
    bool waitForBytesWritten(int timeout);
    // True when new data came within timeout ms; false on timeout or hang-up.
    bool waitForReadyRead(int timeout);
    // True once the other end has hung up, within timeout ms.
    bool waitForDisconnected(int timeout);

    // Closes at once, dropping what was not written.
    void abort();
    // Closes once what was queued has left.
    void disconnectFromServer();

    struct Private;

Q_SIGNALS:
    void readyRead();
    void bytesWritten(qint64 bytes);
    void disconnected();

private:
    friend class LocalServer;
    LocalSocket(std::unique_ptr<Private> d, QObject *parent);
    void init();

    std::unique_ptr<Private> d;
};

// Listens on a name that only this user can connect to.
class LocalServer : public QObject
{
    Q_OBJECT
public:
    explicit LocalServer(QObject *parent = nullptr);
    ~LocalServer() override;

    // Connections taken before the owner asks for them; beyond them the
    // kernel (or the pipe) keeps newcomers waiting.
    void setMaxPendingConnections(int count);
    bool listen(const QString &name);
    // Stops listening; on Unix also removes the socket file it made.
    void close();
    QString errorString() const;
    // The next connection taken, owned by the caller; null when none waits.
    LocalSocket *nextPendingConnection();

    // Removes what a server of that name left (on Unix its socket file).
    static bool removeServer(const QString &name);

    struct Private;

Q_SIGNALS:
    void newConnection();

private:
    std::unique_ptr<Private> d;
};
