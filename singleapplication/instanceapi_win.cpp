#include "instanceapi_win_p.h"

#include <sddl.h>

#include <memory>
#include <vector>

namespace Win32Instance {

namespace {

struct HandleCloser
{
    void operator()(HANDLE h) const
    {
        if (h && h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// NtQueryMutant's answer (MutantBasicInformation): a count of 1 or more means
// nobody owns the mutex. Part of ntdll since the first NT; not in the SDK headers.
struct MutantBasicInformation
{
    LONG currentCount;
    BOOLEAN ownedByCaller;
    BOOLEAN abandonedState;
};
using NtQueryMutantFunction = LONG(NTAPI *)(HANDLE, int, void *, ULONG, ULONG *);
constexpr DWORD MutantQueryState = 0x0001;

} // namespace

std::wstring tokenUserSid(HANDLE token)
{
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    wchar_t *text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text))
        return {};
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

std::wstring processUserSid(DWORD pid)
{
    // Limited query rights are granted across integrity levels, so an
    // elevated instance can be asked by a plain start and the other way round.
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return {};
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token))
        return {};
    Handle owned(token);
    return tokenUserSid(token);
}

User currentUser()
{
    User user;
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        Handle owned(token);
        user.sid = tokenUserSid(token);
    }
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &user.session))
        user.sid.clear(); // half an identity would join users of different sessions
    return user;
}

std::wstring identity(const User &user)
{
    if (user.sid.empty())
        return {};
    return user.sid + L'/' + std::to_wstring(user.session);
}

DWORD pipePeerProcess(HANDLE pipe)
{
    DWORD flags = 0;
    if (!::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr))
        return 0;
    ULONG pid = 0;
    const BOOL known = (flags & PIPE_SERVER_END) ? ::GetNamedPipeClientProcessId(pipe, &pid)
                                                 : ::GetNamedPipeServerProcessId(pipe, &pid);
    return known ? DWORD(pid) : 0;
}

bool pipePeerIsUser(HANDLE pipe, const std::wstring &sid, ProcessUserLookup lookup)
{
    if (sid.empty() || !lookup)
        return false;
    const DWORD pid = pipePeerProcess(pipe);
    if (pid == 0)
        return false;
    const std::wstring peer = lookup(pid);
    return !peer.empty() && ::_wcsicmp(peer.c_str(), sid.c_str()) == 0;
}

std::wstring lockObjectName(const std::wstring &baseName)
{
    // Local\ is the desktop session's own namespace: each session has its
    // instance, and the object needs no file anywhere.
    return L"Local\\" + baseName;
}

LockState takeLock(const std::wstring &name, const std::wstring &sid, HANDLE *held, DWORD *error)
{
    *held = nullptr;
    *error = 0;
    if (sid.empty()) {
        *error = ERROR_INVALID_SID;
        return LockState::Failed;
    }
    // Only our user may open it, elevated or not: a DACL naming the SID, not
    // the token's default (which for an elevated start names Administrators).
    const std::wstring descriptor = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &security,
                                                                nullptr)) {
        *error = ::GetLastError();
        return LockState::Failed;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), security, FALSE};
    HANDLE mutex = ::CreateMutexW(&attributes, FALSE, name.c_str());
    const DWORD created = ::GetLastError();
    ::LocalFree(security);
    if (!mutex) {
        // Somebody else's object at our name (or one we may not open): never
        // run beside it. A later start's message then goes nowhere, which the
        // pipe check tells.
        if (created == ERROR_ACCESS_DENIED)
            return LockState::HeldElsewhere;
        *error = created;
        return LockState::Failed;
    }
    switch (::WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: // its owner died: ours now
        *held = mutex;
        return LockState::Taken;
    case WAIT_TIMEOUT:
        ::CloseHandle(mutex);
        return LockState::HeldElsewhere;
    default:
        *error = ::GetLastError();
        ::CloseHandle(mutex);
        return LockState::Failed;
    }
}

LockState probeLock(const std::wstring &name, DWORD *error)
{
    *error = 0;
    Handle mutex(::OpenMutexW(SYNCHRONIZE | MutantQueryState, FALSE, name.c_str()));
    if (!mutex) {
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND)
            return LockState::Free; // no process has it open: nobody runs
        if (failure == ERROR_ACCESS_DENIED)
            return LockState::HeldElsewhere;
        *error = failure;
        return LockState::Failed;
    }
    // Waiting on it would own it, if only for a moment, and a start at that
    // moment would take us for the instance; ask for its state instead.
    const auto query = reinterpret_cast<NtQueryMutantFunction>(
            reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryMutant")));
    MutantBasicInformation info{};
    if (!query || query(mutex.get(), 0, &info, sizeof(info), nullptr) < 0) {
        *error = ERROR_NOT_SUPPORTED;
        return LockState::Failed;
    }
    return info.currentCount <= 0 ? LockState::HeldElsewhere : LockState::Free;
}

void releaseLock(HANDLE held)
{
    // INVALID_HANDLE_VALUE is also the current process's pseudo-handle:
    // never a mutex of ours.
    if (!held || held == INVALID_HANDLE_VALUE)
        return;
    ::ReleaseMutex(held);
    ::CloseHandle(held);
}

} // namespace Win32Instance
