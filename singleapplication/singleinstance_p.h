#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class LocalServer;
class LocalSocket;

namespace SingleInstancePlatform {
// What separates instances of one program: the uid on Unix; on Windows the
// user's SID and the desktop session, so an elevated start of the same user
// in the same session meets the instance.
QByteArray userIdentity();
// The executable path in the form that identifies it (case-folded on Windows).
QString normalisedExecutablePath(const QString &path);
// Longest socket name the platform accepts; 0 when there is no practical limit.
int maxServerNameLength();
// True when the other end of a connected local socket runs as our user: on
// Unix the peer's uid (SO_PEERCRED), on Windows the owner of the pipe
// server's process (the client's check; the pipe's ACL admits only our user).
bool peerIsSameUser(qintptr socketDescriptor);

// How the instance's acknowledgement of a message went.
enum class Answer {
    Delivered, // the sender had it while it still waited: the message counts
    Refused,   // the sender had hung up (its time ran out, it was killed)
    Pending,   // told later: the socket's bytesWritten (delivered) or disconnected
};
// The instance's side: hands the acknowledgement to the sender. Delivered
// exactly when the sender gets it: on Linux, when it lies in the sender's
// receive queue before the sender stopped reading (see stopAnswers).
Answer sendAnswer(LocalSocket &socket, const QByteArray &acknowledgement);
// The sender's side, once it gives up: takes no answer from now on, and
// returns what had come before (at most maxBytes), which then still counts.
QByteArray stopAnswers(LocalSocket &socket, qint64 maxBytes);

// The process at the other end of a connected local socket, opened while it
// is connected, so that no later process given the same id can stand in for
// it; its end can then be awaited. Holds nothing when it cannot be told.
class PeerProcess
{
public:
    explicit PeerProcess(qintptr socketDescriptor);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool isKnown() const { return m_handle != -1 || m_pid != 0; }
    // Waits up to timeout ms; true once the process has ended. On Linux a
    // process whose main thread has ended and whose other threads all sit in
    // a call the kernel cannot break off (a FUSE share that stopped
    // answering) counts as ended: it runs none of its code any more, and
    // only the share answering lets it go.
    bool waitForEnd(int timeout);

private:
    qintptr m_handle = -1; // a pidfd (Linux), a process handle (Windows)
    qint64 m_pid = 0;      // Unix without a pidfd: the process id to ask after
};

// Where the lock and the socket may live: a directory only this user can
// reach (Unix), or nothing to create at all (Windows). An empty directory and
// a problem text when there is no such place.
struct Place
{
    QString directory;
    QString problem;
};
Place privatePlace();

// The name the instance's lock goes by for fileName in directory: the lock
// file's path on Unix, a kernel object of the session's namespace on Windows.
QString lockName(const QString &directory, const QString &fileName);

// The name LocalServer and LocalSocket are given for the instance's socket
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

// The one lock whose holder is the instance. The kernel holds it for the
// process and drops it when the process ends, however it ends: an flock on a
// file that is never removed (Unix), a named mutex (Windows).
class InstanceLock
{
public:
    enum class State { Taken, HeldElsewhere, Free, Failed };

    explicit InstanceLock(const QString &name);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock unless an instance holds it: Taken, HeldElsewhere or Failed.
    State take();
    // Whether an instance holds the lock, without ever becoming its holder
    // and without standing in the way of a start that takes it meanwhile:
    // HeldElsewhere, Free or Failed. Creates nothing.
    State probe();
    bool isTaken() const { return m_taken; }
    // What went wrong when take() or probe() answered Failed.
    QString error() const { return m_error; }

private:
    QString m_name;
    QString m_error;
    qintptr m_handle = -1;
    bool m_taken = false;
};
} // namespace SingleInstancePlatform

class IncomingConnection;

// The single-instance peer: whoever holds the instance lock is the instance
// and listens on a user-private local socket for the messages of later starts.
class SingleInstancePeer : public QObject
{
    Q_OBJECT
public:
    enum class Claim {
        Become,  // become the instance when none runs
        AskOnly, // only find out; a start with nothing to run never takes the lock
    };

    // The lock, socket and pipe names are namePrefix and a hash of appId and the user.
    SingleInstancePeer(const QString &appId, const QString &namePrefix, QObject *parent);
    ~SingleInstancePeer() override;

    // True when another instance runs (or there is no private place to decide
    // it in, see problem()); decided once, by the first call.
    bool isClient(Claim claim = Claim::Become);
    bool sendMessage(const QString &message, int timeout);
    // After a message was delivered: waits up to timeout ms for the process
    // that took it to end. True once it has; false on timeout or when the
    // process could not be told.
    bool waitForInstanceEnd(int timeout);
    // Stops listening and lets go of the instance lock, socket first.
    void release();
    // Why this process can neither be nor reach an instance; empty when it can.
    QString problem() const { return m_problem; }
    // The name to listen on or connect to; see ServerAddress.
    QString serverName() const { return m_address ? m_address->name() : QString(); }
    // Where the socket file lies (Unix; a Windows pipe has none).
    QString socketFilePath() const { return m_socketPath; }
    // The lock file's path (Unix) or the mutex's name (Windows).
    QString lockName() const { return m_lockName; }

    static QString identityHash(const QString &appId);
    // Connections served at once; a newcomer beyond them drops the one that
    // has waited longest without a whole message.
    static constexpr int MaxPendingConnections = 32;
    static constexpr int FrameTimeoutMs = 3000;
    // How long a sender that has the answer keeps the line open for the
    // instance to see it taken (a pipe tells its writer only then).
    static constexpr int AnswerSeenMs = 1000;
    // How often an instance that could not listen tries again.
    static constexpr int ListenRetryMs = 1000;

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    void acceptConnections();
    void becomeInstance();
    void listen();
    void forget(IncomingConnection *connection);

    // Closed after the destructor has closed the server, which removes the
    // socket file through the name.
    std::unique_ptr<SingleInstancePlatform::ServerAddress> m_address;
    std::unique_ptr<SingleInstancePlatform::InstanceLock> m_lock;
    QString m_socketPath;
    QString m_lockName;
    QString m_problem;
    LocalServer *m_server = nullptr;
    QTimer m_listenRetry;
    std::unique_ptr<SingleInstancePlatform::PeerProcess> m_instanceProcess;
    // Open connections, oldest first.
    QList<IncomingConnection *> m_connections;
    bool m_decided = false;
    bool m_isClient = false;
    bool m_listenFailureReported = false;
};
