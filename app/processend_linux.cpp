#include "processend.h"

#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

void EndProcessNow(int exitCode)
{
    std::fflush(nullptr);
    // A thread stuck in a call to a file system that stopped answering keeps
    // the process's descriptors open until the call returns, long after the
    // process ended: its bus connection (which keeps a status notifier item
    // listed), its X connection, its sockets. Closed here, they go at once.
    if (::close_range(3, ~0U, 0) != 0) {
        rlimit limit{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                    ? limit.rlim_cur
                                    : 65536;
        for (rlim_t fd = 3; fd < last; ++fd)
            ::close(int(fd));
    }
    std::_Exit(exitCode);
}
