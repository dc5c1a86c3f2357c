#include "notifications_linux_p.h"

#include "statusnotifiertext.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// Bounded: a server that hangs must not keep an answer pending for long.
constexpr int CallTimeout = 5000;

} // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
}

void DesktopNotifications::show(const QString &title, const QString &message, int msecs)
{
    // The body is plain text: escaped for a server that would read it as markup.
    const QDBusMessage capabilities = QDBusMessage::createMethodCall(
        NotificationsService, NotificationsPath, NotificationsService, QStringLiteral("GetCapabilities"));
    auto *call = new QDBusPendingCallWatcher(m_bus.asyncCall(capabilities, CallTimeout), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, title, message, msecs](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError())
            return;   // no notification server
        QDBusMessage notify = QDBusMessage::createMethodCall(NotificationsService, NotificationsPath,
                                                             NotificationsService, QStringLiteral("Notify"));
        // The same fields as Qt's tray sends for a warning balloon; urgency 1 is "normal".
        const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
        notify << QCoreApplication::applicationName() << uint(0) << QStringLiteral("dialog-warning") << title
               << NotificationBody(message, reply.value().contains(QStringLiteral("body-markup"))) << QStringList()
               << hints << qint32(msecs);
        m_bus.send(notify);
    });
}
