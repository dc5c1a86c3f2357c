#include "mountwatcher.h"
#include "mountwatcher_p.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

// The kernel marks the mount table readable with priority (POLLPRI, with
// POLLERR) when a mount or unmount changes it, and each poll() that reports
// this takes the mark off: the notifier re-arms without reading the table.
class MountWatcher::Private
{
public:
    explicit Private(MountWatcher *q) : m_batch([q] { Q_EMIT q->changed(); })
    {
        m_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return; // no /proc: the refresh timer alone follows the drives
        m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_fd), QSocketNotifier::Exception);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { m_batch.note(); });
    }

    ~Private()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    MountWatcherBatch m_batch;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

MountWatcher::MountWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
}

MountWatcher::~MountWatcher() = default;
