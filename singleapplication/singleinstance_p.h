#pragma once

#include <QDeadlineTimer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace SingleInstancePlatform {
// What separates users on this platform: the uid, or the Windows logon session.
QByteArray userIdentity();
// The executable path in the form that identifies it (case-folded on Windows).
QString normalisedExecutablePath(const QString &path);
// Longest socket name the platform accepts; 0 when there is no practical limit.
int maxServerNameLength();
// True when the other end of a connected local socket runs as our user.
bool peerIsSameUser(qintptr socketDescriptor);

// The name QLocalServer and QLocalSocket are given for the instance's socket
// fileName in directory. On Unix that is the socket file's path; a path too
// long for a socket address is reached through a descriptor of the directory,
// held open while this object lives, so the name is good in this process only.
// On Windows it is the pipe fileName.
class ServerAddress
{
public:
    ServerAddress(const QString &directory, const QString &fileName);
    ~ServerAddress();
    ServerAddress(const ServerAddress &) = delete;
    ServerAddress &operator=(const ServerAddress &) = delete;

    QString name() const { return m_name; }

private:
    QString m_name;
    qintptr m_handle = -1;
};

// A cross-process mutex held only for the few file operations that decide
// which process becomes the instance.
class GuardLock
{
public:
    explicit GuardLock(const QString &path);
    ~GuardLock();
    GuardLock(const GuardLock &) = delete;
    GuardLock &operator=(const GuardLock &) = delete;

private:
    qintptr m_handle = -1;
};

// Asks the kernel whether a live process holds the lock on the lock file.
// Unlike a PID check this cannot be fooled by PID reuse or PID namespaces.
bool isLockHeld(const QString &lockFilePath);
// Takes the kernel lock that isLockHeld() looks for; returns a handle or -1.
qintptr holdLock(const QString &lockFilePath);
void releaseLock(qintptr handle);
} // namespace SingleInstancePlatform

class IncomingConnection;

// The single-instance peer: decides, with a lock file, whether this process
// is the instance; the instance listens on a user-private local socket.
class SingleInstancePeer : public QObject
{
    Q_OBJECT
public:
    SingleInstancePeer(const QString &appId, QObject *parent);
    ~SingleInstancePeer() override;

    bool isClient();
    bool sendMessage(const QString &message, int timeout);
    // The name to listen on or connect to; see ServerAddress.
    QString serverName() const { return m_address->name(); }
    // Where the socket file lies (Unix; a Windows pipe has none).
    QString socketFilePath() const { return m_socketPath; }
    QString lockFilePath() const { return m_lockPath; }

    static QString identityHash(const QString &appId);
    static constexpr int MaxPendingConnections = 32;
    static constexpr int FrameTimeoutMs = 3000;

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    void acceptConnections();
    void becomeInstance();

    // Closed after the destructor has closed the server, which removes the
    // socket file through the name.
    std::unique_ptr<SingleInstancePlatform::ServerAddress> m_address;
    QString m_socketPath;
    QString m_lockPath;
    QString m_guardPath;
    std::unique_ptr<QLockFile> m_lock;
    qintptr m_kernelLock = -1;
    QLocalServer *m_server = nullptr;
    int m_pending = 0;
    bool m_decided = false;
    bool m_isClient = false;
};
