// The Windows side of the single instance (singleapplication/instanceapi_win)
// in real Windows processes under Wine: the identity, the check of who is at
// the other end of a pipe, and the instance lock, a named mutex. Plain C++
// without Qt, cross-built with mingw-w64 by run_instance_test.sh.
//
// One Wine prefix has one user, so another user's pipe server is shown
// through the lookup seam (pipePeerIsUser's ProcessUserLookup), and the real
// lookup only ever meets our own user.
//
// Usage: tst_instanceapi_win.exe                 run all checks
//        tst_instanceapi_win.exe hold NAME EVENT take the lock NAME, signal EVENT, wait to be killed
//        tst_instanceapi_win.exe client PIPE PID connect to PIPE served by process PID and check it;
//                                              exit code: the number of failed checks

#include "instanceapi_win_p.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

using namespace Win32Instance;

namespace {

int failed = 0;
int passed = 0;

void Check(bool ok, const char *what, const std::wstring &detail = {})
{
    if (ok) {
        ++passed;
        std::printf("PASS   %s\n", what);
    } else {
        ++failed;
        std::printf("FAIL!  %s %ls\n", what, detail.c_str());
    }
    std::fflush(stdout);
}

const wchar_t *StateName(LockState state)
{
    switch (state) {
    case LockState::Taken:
        return L"Taken";
    case LockState::HeldElsewhere:
        return L"HeldElsewhere";
    case LockState::Free:
        return L"Free";
    case LockState::Failed:
        return L"Failed";
    }
    return L"?";
}

std::wstring Unique(const wchar_t *what)
{
    return std::wstring(L"kvh-test-") + what + L'-' + std::to_wstring(::GetCurrentProcessId()) + L'-'
           + std::to_wstring(::GetTickCount());
}

std::wstring OwnPath()
{
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Starts this program again with arguments; the process handle, or null.
HANDLE StartSelf(const std::wstring &arguments, DWORD *pid = nullptr)
{
    std::wstring commandLine = L"\"" + OwnPath() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return nullptr;
    ::CloseHandle(info.hThread);
    if (pid)
        *pid = info.dwProcessId;
    return info.hProcess;
}

// The lookups a test puts in place of the real one.
std::wstring g_lookedUp;
DWORD g_askedFor = 0;
std::wstring AnotherUser(DWORD pid)
{
    g_askedFor = pid;
    return L"S-1-5-21-1111111111-2222222222-3333333333-1001";
}
std::wstring Unknown(DWORD pid)
{
    g_askedFor = pid;
    return {};
}
std::wstring OurUser(DWORD pid)
{
    g_askedFor = pid;
    return currentUser().sid;
}

int Client(const std::wstring &pipe, DWORD server)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 500 && h == INVALID_HANDLE_VALUE; ++i) {
        h = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            ::Sleep(20);
    }
    Check(h != INVALID_HANDLE_VALUE, "client: connected to the pipe");
    if (h == INVALID_HANDLE_VALUE)
        return failed;
    const std::wstring me = currentUser().sid;
    Check(pipePeerProcess(h) == server, "client: the pipe's server is the serving process",
          std::to_wstring(pipePeerProcess(h)) + L" instead of " + std::to_wstring(server));
    Check(pipePeerIsUser(h, me), "client: our own user's server is accepted (real lookup)");
    Check(pipePeerIsUser(h, me, OurUser) && g_askedFor == server,
          "client: the lookup is asked about the server's process");
    Check(!pipePeerIsUser(h, me, AnotherUser), "client: another user's server is refused");
    Check(!pipePeerIsUser(h, me, Unknown), "client: a server whose user cannot be told is refused");
    Check(!pipePeerIsUser(h, L"", OurUser), "client: without our own SID nothing is accepted");
    ::CloseHandle(h);
    return failed;
}

int Hold(const std::wstring &name, const std::wstring &event)
{
    HANDLE held = nullptr;
    DWORD error = 0;
    if (takeLock(name, currentUser().sid, &held, &error) != LockState::Taken)
        return 2;
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
    if (!ready)
        return 3;
    ::SetEvent(ready);
    ::Sleep(INFINITE);
    return 0;
}

void IdentityChecks()
{
    const User user = currentUser();
    Check(user.sid.rfind(L"S-1-", 0) == 0, "the process's user SID is read", user.sid);
    DWORD session = 0xffffffff;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    Check(user.session == session, "the session is the process's desktop session");
    Check(identity(user) == user.sid + L"/" + std::to_wstring(session), "identity: SID and session", identity(user));

    // What stays the same for an elevated start of the same user (SID and
    // session) and what does not (its logon session, LUID): the LUID is not
    // part of the identity, so the same SID and session give the same name.
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    TOKEN_STATISTICS stats{};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &size);
    ::CloseHandle(token);
    const std::wstring luid = std::to_wstring(stats.AuthenticationId.LowPart);
    Check(identity(user).find(L'/' + luid + L'/') == std::wstring::npos
                  && identity({user.sid, user.session}) == identity(user),
          "identity: the logon session takes no part");
    Check(identity({user.sid, user.session + 1}) != identity(user), "identity: another session is another instance");
    Check(identity({L"S-1-5-21-1-2-3-1001", user.session}) != identity(user), "identity: another user is another instance");
    Check(identity({L"", user.session}).empty(), "identity: none without a SID");
}

void PipeChecks()
{
    const std::wstring pipe = L"\\\\.\\pipe\\" + Unique(L"pipe");
    HANDLE server = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                       nullptr);
    Check(server != INVALID_HANDLE_VALUE, "a pipe server is made");
    if (server == INVALID_HANDLE_VALUE)
        return;
    DWORD childPid = 0;
    HANDLE child = StartSelf(L"client " + pipe + L" " + std::to_wstring(::GetCurrentProcessId()), &childPid);
    Check(child != nullptr, "the client process starts");
    if (!child) {
        ::CloseHandle(server);
        return;
    }
    const BOOL connected = ::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    Check(connected, "the client connects");
    // The server's side asks about the client, as SO_PEERCRED does on Linux.
    Check(pipePeerProcess(server) == childPid, "server: the pipe's client is the client process");
    Check(pipePeerIsUser(server, currentUser().sid), "server: our own user's client is accepted");
    Check(!pipePeerIsUser(server, currentUser().sid, AnotherUser) && g_askedFor == childPid,
          "server: another user's client is refused");
    const DWORD waited = ::WaitForSingleObject(child, 60000);
    DWORD code = 99;
    ::GetExitCodeProcess(child, &code);
    Check(waited == WAIT_OBJECT_0 && code == 0, "the client's own checks of the server pass",
          L"exit code " + std::to_wstring(code));
    ::CloseHandle(child);
    ::CloseHandle(server);
}

// Every file and folder below dir, one path a line.
std::wstring Listing(const std::wstring &dir)
{
    std::wstring all;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return all;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        all += dir + L"\\" + name + L"\n";
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            all += Listing(dir + L"\\" + name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return all;
}

bool Exists(const std::wstring &name)
{
    HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (h)
        ::CloseHandle(h);
    return h != nullptr;
}

void LockChecks()
{
    const std::wstring sid = currentUser().sid;
    const std::wstring name = lockObjectName(Unique(L"lock"));
    Check(name.rfind(L"Local\\", 0) == 0, "the lock lives in the session's namespace", name);

    DWORD error = 0;
    LockState state = probeLock(name, &error);
    Check(state == LockState::Free, "asking with nobody there: free", StateName(state));
    Check(!Exists(name), "asking creates nothing");

    // Another process holds it: an instance.
    const std::wstring eventName = L"Local\\" + Unique(L"ready");
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    HANDLE holder = StartSelf(L"hold " + name + L" " + eventName);
    Check(holder && ::WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0, "another process takes the lock");
    state = probeLock(name, &error);
    Check(state == LockState::HeldElsewhere, "asking while it is held: held elsewhere", StateName(state));
    HANDLE held = nullptr;
    state = takeLock(name, sid, &held, &error);
    Check(state == LockState::HeldElsewhere && !held, "taking while it is held: held elsewhere", StateName(state));
    // Asking, again and again, never makes us the owner, not even for a moment.
    for (int i = 0; i < 100; ++i)
        probeLock(name, &error);
    state = probeLock(name, &error);
    Check(state == LockState::HeldElsewhere, "still held by the other process after many asks", StateName(state));

    // It was created for our user alone.
    HANDLE look = ::OpenMutexW(READ_CONTROL, FALSE, name.c_str());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    wchar_t *text = nullptr;
    std::wstring sddl;
    if (look && ::GetSecurityInfo(look, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                  &descriptor)
                        == ERROR_SUCCESS
        && ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                  DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = text;
        ::LocalFree(text);
    }
    if (descriptor)
        ::LocalFree(descriptor);
    if (look)
        ::CloseHandle(look);
    const size_t firstAce = sddl.find(L"(A;");
    Check(firstAce != std::wstring::npos && sddl.find(L";" + sid + L")") != std::wstring::npos
                  && sddl.find(L"(", firstAce + 1) == std::wstring::npos,
          "the mutex admits our user only", sddl);

    // Killed: the kernel gives the lock up, and the next start takes it.
    ::TerminateProcess(holder, 9);
    ::WaitForSingleObject(holder, 60000);
    ::CloseHandle(holder);
    ::CloseHandle(ready);
    state = probeLock(name, &error);
    Check(state == LockState::Free || state == LockState::HeldElsewhere,
          "asking after the holder was killed answers", StateName(state));
    state = takeLock(name, sid, &held, &error);
    Check(state == LockState::Taken && held, "after the holder was killed the lock is taken over", StateName(state));
    releaseLock(held);
    // Nothing is left once nobody has it open.
    Check(!Exists(name), "released and closed, the lock is gone");
    state = probeLock(name, &error);
    Check(state == LockState::Free, "and asking finds nobody", StateName(state));
}

// A lock that was never taken has no handle: releasing it must touch nothing,
// least of all this process, whose pseudo-handle is INVALID_HANDLE_VALUE.
void ReleaseWithoutHandleChecks()
{
    struct Row {
        const char *name;
        HANDLE handle;
    };
    const Row rows[] = {
        {"release without a handle (null) touches nothing", nullptr},
        {"release without a handle (-1, the process's pseudo-handle) touches nothing", INVALID_HANDLE_VALUE},
    };
    for (const Row &row : rows) {
        ::SetLastError(ERROR_SUCCESS);
        releaseLock(row.handle);
        const DWORD error = ::GetLastError();
        Check(error == ERROR_SUCCESS && ::WaitForSingleObject(::GetCurrentProcess(), 0) == WAIT_TIMEOUT, row.name,
              L"error " + std::to_wstring(error));
    }
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"hold") == 0)
        return Hold(argv[2], argv[3]);
    if (argc == 4 && std::wcscmp(argv[1], L"client") == 0)
        return Client(argv[2], DWORD(std::wcstoul(argv[3], nullptr, 10)));

    wchar_t profile[MAX_PATH] = {};
    ::GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
    const std::wstring before = Listing(profile);
    IdentityChecks();
    PipeChecks();
    LockChecks();
    ReleaseWithoutHandleChecks();
    // Locks taken, asked about, killed and given up leave nothing in the profile.
    Check(profile[0] != 0 && !before.empty() && Listing(profile) == before, "the user's profile is as it was",
          profile);
    std::printf("Totals: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
