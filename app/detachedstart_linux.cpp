#include "detachedstart.h"

#include "filenames.h"

#include <QByteArrayList>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

// QProcess passes its arguments as UTF-8 and so cannot hand over a mount
// point whose bytes are not; this passes the bytes the name was read from.
// A child that starts the program and ends at once: the program becomes
// the child of init (or the session's subreaper), which reaps it, and it
// runs in a session of its own, as QProcess::startDetached leaves it.
bool StartDetached(const QString &program, const QStringList &arguments)
{
    const QByteArray path = EncodeFileName(program);
    QByteArrayList encoded;
    for (const QString &argument : arguments)
        encoded << EncodeFileName(argument);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.constData()));
    for (const QByteArray &argument : encoded)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    // Everything made before the fork: the child of a threaded process only
    // starts the program and ends.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return false;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The program starts with no signal blocked or left to this program's handlers.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const pid_t child = ::fork();
    if (child == 0) {
        pid_t started = 0;
        // posix_spawn returns once the program runs (or failed to).
        const int error = posix_spawn(&started, argv.front(), nullptr, &attributes, argv.data(), environ);
        ::_exit(error == 0 ? 0 : 1);
    }
    posix_spawnattr_destroy(&attributes);
    if (child < 0)
        return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
