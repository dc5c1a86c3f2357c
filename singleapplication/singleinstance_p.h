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
    QString serverName() const { return m_serverName; }
    QString lockFilePath() const { return m_lockPath; }

    static QString identityHash(const QString &appId);
    static constexpr int MaxPendingConnections = 32;
    static constexpr int FrameTimeoutMs = 3000;

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    void acceptConnections();
    void becomeInstance();

    QString m_serverName;
    QString m_lockPath;
    QString m_guardPath;
    std::unique_ptr<QLockFile> m_lock;
    qintptr m_kernelLock = -1;
    QLocalServer *m_server = nullptr;
    int m_pending = 0;
    bool m_decided = false;
    bool m_isClient = false;
};
