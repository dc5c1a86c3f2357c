#include "statusnotifierwatcher_linux_p.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
// Bounded: a watcher that hangs must not keep an answer pending for long.
constexpr int CallTimeout = 5000;

} // namespace

StatusNotifierWatcherClient::StatusNotifierWatcherClient(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
    // A watcher that starts, ends or restarts; a host that comes or goes.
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
    // Plasma's tray was seen not to), but every host takes a name of its own.
    m_bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                  QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                  SLOT(OnNameOwnerChanged(QString,QString,QString)));
    askWatcher();
}

void StatusNotifierWatcherClient::OnHostRegistered()
{
    if (m_listedBy.isEmpty() || !m_hostRegistered)
        askWatcher();
}

void StatusNotifierWatcherClient::OnNameOwnerChanged(const QString &name, const QString &, const QString &newOwner)
{
    if (newOwner.isEmpty() || !name.contains(QLatin1String(".StatusNotifierHost")))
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
    m_listedBy.clear();
    m_registeringWith.clear();
    m_hostRegistered = false;
    emit changed();
}

void StatusNotifierWatcherClient::askWatcher()
{
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto *call = new QDBusPendingCallWatcher(m_bus.asyncCall(get, CallTimeout), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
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
