#include "singleinstance_p.h"

#include <QDir>
#include <QThread>

#include <windows.h>

namespace SingleInstancePlatform {

QByteArray userIdentity()
{
    // The logon session keeps two logons of one account apart, as each has its own tray.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return QByteArray();
    TOKEN_STATISTICS stats{};
    DWORD len = 0;
    QByteArray id;
    if (::GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &len))
        id = QByteArray::number(qulonglong(stats.AuthenticationId.HighPart), 16) + '-'
             + QByteArray::number(qulonglong(stats.AuthenticationId.LowPart), 16);
    ::CloseHandle(token);
    return id;
}

QString normalisedExecutablePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toLower();
}

int maxServerNameLength()
{
    return 0;
}

bool peerIsSameUser(qintptr)
{
    // The pipe's ACL (QLocalServer::UserAccessOption) admits only our user.
    return true;
}

ServerAddress::ServerAddress(const QString &, const QString &fileName)
    : m_name(fileName) // a pipe name, of no practical length limit
{
}

ServerAddress::~ServerAddress() = default;

static HANDLE openShared(const QString &path, DWORD share, DWORD disposition)
{
    return ::CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ, share,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

GuardLock::GuardLock(const QString &path)
{
    for (int i = 0; i < 200; ++i) {
        HANDLE h = openShared(path, 0, OPEN_ALWAYS);
        if (h != INVALID_HANDLE_VALUE) {
            m_handle = qintptr(h);
            return;
        }
        QThread::msleep(10);
    }
}

GuardLock::~GuardLock()
{
    if (m_handle != -1)
        ::CloseHandle(HANDLE(m_handle));
}

bool isLockHeld(const QString &lockFilePath)
{
    // QLockFile keeps its file open without delete sharing while it lives.
    HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t *>(lockFilePath.utf16()), DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(h);
    return false;
}

qintptr holdLock(const QString &)
{
    return -1; // QLockFile's open handle is the lock
}

void releaseLock(qintptr)
{
}

} // namespace SingleInstancePlatform
