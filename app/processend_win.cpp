#include "processend.h"

#include <cstdio>

#include <windows.h>

void EndProcessNow(int exitCode)
{
    std::fflush(nullptr);
    // Not ExitProcess: that still runs every DLL's detach code, Qt's static
    // destructors among them, which may wait on a lock a stuck thread holds.
    ::TerminateProcess(::GetCurrentProcess(), UINT(exitCode));
    // Not reached; TerminateProcess does not return for the calling process.
    std::abort();
}
