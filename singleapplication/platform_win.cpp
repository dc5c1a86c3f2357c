#include "singleinstance_p.h"

#include "localsocket_p.h"

#include "instanceapi_win_p.h"

#include <QDir>

namespace SingleInstancePlatform {

namespace {
const Win32Instance::User &thisUser()
{
    static const Win32Instance::User user = Win32Instance::currentUser();
    return user;
}
} // namespace

QByteArray userIdentity()
{
    return QString::fromStdWString(Win32Instance::identity(thisUser())).toUtf8();
}

QString normalisedExecutablePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toLower();
}

int maxServerNameLength()
{
    return 0;
}

bool peerIsSameUser(qintptr socketDescriptor)
{
    // Pipe names are machine-wide: whoever made the pipe first serves it.
    return Win32Instance::pipePeerIsUser(HANDLE(socketDescriptor), thisUser().sid);
}

Answer sendAnswer(LocalSocket &socket, const QByteArray &acknowledgement)
{
    // Qt's pipes have no buffer of their own: the write completes once the
    // sender's pending read has taken the bytes, and bytesWritten says so.
    // A sender that hung up first fails it (disconnected).
    return socket.write(acknowledgement) == acknowledgement.size() ? Answer::Pending : Answer::Refused;
}

QByteArray stopAnswers(LocalSocket &socket, qint64 maxBytes)
{
    // A pipe cannot be shut for reading alone: take what has come, then hang
    // up. An answer that completes between the two is lost to us, yet the
    // instance counts it; that moment lasts microseconds, at the sender's
    // deadline only.
    socket.waitForReadyRead(0);
    const QByteArray got = socket.read(maxBytes);
    socket.abort();
    return got;
}

PeerProcess::PeerProcess(qintptr socketDescriptor)
{
    // Opened while the pipe is connected, so the id is still its server's.
    const DWORD pid = Win32Instance::pipePeerProcess(HANDLE(socketDescriptor));
    if (pid == 0)
        return;
    if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid))
        m_handle = qintptr(process);
}

PeerProcess::~PeerProcess()
{
    if (m_handle != -1)
        ::CloseHandle(HANDLE(m_handle));
}

bool PeerProcess::waitForEnd(int timeout)
{
    // A process's handle is signalled once it has ended and let go of its
    // files, the executable's own image included.
    return m_handle != -1 && ::WaitForSingleObject(HANDLE(m_handle), DWORD(qMax(0, timeout))) == WAIT_OBJECT_0;
}

Place privatePlace()
{
    // The lock is a kernel object and the socket a pipe: no place on disk.
    if (thisUser().sid.empty())
        return {QString(), QStringLiteral("cannot tell which user and session this process runs in")};
    return {};
}

QString lockName(const QString &, const QString &fileName)
{
    return QString::fromStdWString(Win32Instance::lockObjectName(fileName.toStdWString()));
}

ServerAddress::ServerAddress(const QString &, const QString &fileName)
    : m_name(fileName) // a pipe name, of no practical length limit
{
}

ServerAddress::~ServerAddress() = default;

InstanceLock::InstanceLock(const QString &name)
    : m_name(name)
{
}

InstanceLock::~InstanceLock()
{
    // -1 means "no handle" here; as a HANDLE it would be this very process.
    if (m_taken)
        Win32Instance::releaseLock(HANDLE(m_handle));
}

static QString failure(const QString &what, const QString &name, DWORD error)
{
    return QStringLiteral("cannot %1 the lock %2 (error %3)").arg(what, name).arg(error);
}

InstanceLock::State InstanceLock::take()
{
    if (m_taken)
        return State::Taken;
    HANDLE held = nullptr;
    DWORD error = 0;
    switch (Win32Instance::takeLock(m_name.toStdWString(), thisUser().sid, &held, &error)) {
    case Win32Instance::LockState::Taken:
        m_handle = qintptr(held);
        m_taken = true;
        return State::Taken;
    case Win32Instance::LockState::HeldElsewhere:
    case Win32Instance::LockState::Free:
        return State::HeldElsewhere;
    case Win32Instance::LockState::Failed:
        break;
    }
    m_error = failure(QStringLiteral("take"), m_name, error);
    return State::Failed;
}

InstanceLock::State InstanceLock::probe()
{
    DWORD error = 0;
    switch (Win32Instance::probeLock(m_name.toStdWString(), &error)) {
    case Win32Instance::LockState::HeldElsewhere:
        return State::HeldElsewhere;
    case Win32Instance::LockState::Free:
    case Win32Instance::LockState::Taken:
        return State::Free;
    case Win32Instance::LockState::Failed:
        break;
    }
    m_error = failure(QStringLiteral("query"), m_name, error);
    return State::Failed;
}

} // namespace SingleInstancePlatform
