#pragma once

// The Windows side of the single instance in plain Win32, free of Qt so its
// tests run as small Windows programs: who a process runs as, the instance's
// identity, the check of a pipe's other end, and the instance lock, a named
// mutex that lives only as long as a process has it open.

#include <windows.h>

#include <string>

namespace Win32Instance {

struct User
{
    std::wstring sid; // string form, "S-1-5-21-..."; empty when it could not be read
    DWORD session = 0;
};

// The user SID a token belongs to; empty on failure.
std::wstring tokenUserSid(HANDLE token);
// The user SID of a running process; empty when it cannot be told (gone, or
// not ours to look at), which every check takes as "not our user".
std::wstring processUserSid(DWORD pid);
// The user and the desktop session of this process.
User currentUser();
// One instance per user and desktop session: an elevated start has a logon
// session (LUID) of its own but the same SID and session, so the logon
// session is no part of it.
std::wstring identity(const User &user);

// Tells who runs a process; the real one is processUserSid. A seam, as one
// machine under test rarely has two users.
using ProcessUserLookup = std::wstring (*)(DWORD pid);
// True when the process at the other end of a connected pipe runs as sid:
// the server for a client's handle, the client for a server's. Unknown counts
// as someone else.
bool pipePeerIsUser(HANDLE pipe, const std::wstring &sid, ProcessUserLookup lookup = processUserSid);
// The process at the other end of a connected pipe, 0 when unknown.
DWORD pipePeerProcess(HANDLE pipe);

enum class LockState { Taken, HeldElsewhere, Free, Failed };

// The kernel object name of the lock: in the session's own namespace.
std::wstring lockObjectName(const std::wstring &baseName);
// Takes the named mutex unless another process owns it. On Taken *held is the
// handle to keep (and to give to releaseLock); the mutex only ever admits sid.
// An abandoned mutex (its owner died) is taken over.
LockState takeLock(const std::wstring &name, const std::wstring &sid, HANDLE *held, DWORD *error);
// Whether another process owns the mutex, without owning it even for a
// moment, and without creating it.
LockState probeLock(const std::wstring &name, DWORD *error);
// Releases and closes the handle takeLock gave; null and INVALID_HANDLE_VALUE
// (which is also the current process's pseudo-handle) are left alone.
void releaseLock(HANDLE held);

} // namespace Win32Instance
