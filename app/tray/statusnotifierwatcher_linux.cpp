#include "statusnotifierwatcher_linux_p.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include <algorithm>

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
// Bounded: a watcher that hangs must not keep an answer pending for long.
constexpr int CallTimeout = 5000;
// A question that failed is asked again after 0.5 s, then after twice as long, up to 8 s.
constexpr int RetryFirst = 500;
constexpr int RetryMax = 8000;

// No watcher on the bus at all: a sure answer, no host.
bool watcherMissing(const QDBusError &error)
{
    return error.type() == QDBusError::ServiceUnknown || error.name() == u"org.freedesktop.DBus.Error.NameHasNoOwner";
}

} // namespace

StatusNotifierWatcherClient::StatusNotifierWatcherClient(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &StatusNotifierWatcherClient::askWatcher);
    // A watcher that starts, ends or restarts.
    auto *watcher = new QDBusServiceWatcher(WatcherService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &) {
                forgetWatcher();
                askWatcher();
            });
    m_bus.connect(WatcherService, WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                  SLOT(OnHostRegistered()));
    m_bus.connect(WatcherService, WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostUnregistered"), this,
                  SLOT(OnHostUnregistered()));
    // Not every watcher announces a host that registers (kded5 started beside
    // Plasma's tray was seen not to), but every host takes a name of its own,
    // org.kde.StatusNotifierHost-* or org.freedesktop.StatusNotifierHost-*.
    // Only names in those two namespaces wake the program (arg0namespace
    // match rules), not every connection that comes and goes on the bus.
    auto *hosts = new QDBusServiceWatcher(this);
    hosts->setConnection(m_bus);
    hosts->setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    hosts->setWatchedServices({QStringLiteral("org.kde*"), QStringLiteral("org.freedesktop*")});
    connect(hosts, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierWatcherClient::OnNameRegistered);
    askWatcher();
}

void StatusNotifierWatcherClient::OnHostRegistered()
{
    if (m_listedBy.isEmpty() || !m_hostRegistered)
        askWatcher();
}

void StatusNotifierWatcherClient::OnNameRegistered(const QString &name)
{
    if (!name.contains(QLatin1String(".StatusNotifierHost")))
        return;
    // A host takes its name first and registers with the watcher right after.
    askWatcher();
    for (const int ms : {1000, 3000})
        QTimer::singleShot(ms, this, [this] {
            if (m_listedBy.isEmpty() || !m_hostRegistered)
                askWatcher();
        });
}

void StatusNotifierWatcherClient::OnHostUnregistered()
{
    // Another host may still be registered.
    askWatcher();
}

void StatusNotifierWatcherClient::forgetWatcher()
{
    // Answers still on their way came from the watcher that went.
    m_taken = m_asked;
    m_retry.stop();
    m_listedBy.clear();
    m_registeringWith.clear();
    m_hostRegistered = false;
    emit changed();
}

// Questions are numbered: an answer older than one already taken is dropped,
// so a late answer never undoes a newer one.
void StatusNotifierWatcherClient::askWatcher()
{
    m_retry.stop();
    const quint64 question = ++m_asked;
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto *call = new QDBusPendingCallWatcher(m_bus.asyncCall(get, CallTimeout), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (question <= m_taken)
            return;
        if (reply.isError() && !watcherMissing(reply.error())) {
            // A watcher that is there and does not answer (a busy login, a
            // time-out) says nothing about hosts: the state stays, and it is
            // asked again unless a newer question is on its way.
            if (question == m_asked)
                m_retry.start(std::min(RetryMax, RetryFirst << std::min(m_failures++, 4)));
            return;
        }
        m_taken = question;
        m_failures = 0;
        m_answered = true;
        m_hostRegistered = reply.isValid() && reply.value().variant().toBool();
        // The watcher's unique name: a restarted one must list the item anew.
        const QString watcher = reply.isValid() ? reply.reply().service() : QString();
        if (m_hostRegistered && watcher != m_listedBy && watcher != m_registeringWith)
            registerItem(watcher);
        emit changed();
    });
}

void StatusNotifierWatcherClient::registerItem(const QString &watcher)
{
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    // The unique name: the watcher drops the item when it leaves the bus.
    call << m_bus.baseService();
    m_registeringWith = watcher;
    auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call, CallTimeout), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, watcher](QDBusPendingCallWatcher *pending) {
        pending->deleteLater();
        if (m_registeringWith == watcher)
            m_registeringWith.clear();
        if (!pending->isError() && pending->reply().service() == watcher) {
            m_listedBy = watcher;
            emit changed();
        }
    });
}
