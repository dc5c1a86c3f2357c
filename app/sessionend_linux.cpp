#include "sessionend.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {
const int EndSignals[] = {SIGTERM, SIGHUP, SIGINT};
int wakeFd = -1;

// A signal handler may do next to nothing: one write, which the GUI thread
// then reads as the session's end.
void onEndSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &byte, 1);
    errno = saved;
}
} // namespace

struct SessionEnd::Private
{
    int fds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
};

SessionEnd::SessionEnd(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    if (::pipe2(d->fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    wakeFd = d->fds[1];
    d->notifier = new QSocketNotifier(d->fds[0], QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(d->fds[0], bytes, sizeof(bytes)) > 0) {
        }
        emit ended();
    });
    struct sigaction action{};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : EndSignals)
        ::sigaction(signal, &action, nullptr);
}

SessionEnd::~SessionEnd()
{
    if (d->fds[0] < 0)
        return;
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : EndSignals)
        ::sigaction(signal, &action, nullptr);
    wakeFd = -1;
    delete d->notifier;
    ::close(d->fds[0]);
    ::close(d->fds[1]);
}
