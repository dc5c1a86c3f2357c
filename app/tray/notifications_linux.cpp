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
// A click on the notification itself; servers show no button for it.
const QString DefaultAction = QStringLiteral("default");
const QString ExamineAction = QStringLiteral("examine");
// Bounded: a server that hangs must not keep an answer pending for long.
constexpr int CallTimeout = 5000;

QDBusMessage NotificationsCall(const QString &method)
{
    return QDBusMessage::createMethodCall(NotificationsService, NotificationsPath, NotificationsService, method);
}

} // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), m_bus(bus)
{
    // Servers send these to the connection that asked for the notification,
    // some to everyone: the ids and the server that gave them tell ours. No
    // sender is named here: Qt would look its owner up at once, blocking.
    m_bus.connect(QString(), NotificationsPath, NotificationsService, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint,QString,QDBusMessage)));
    m_bus.connect(QString(), NotificationsPath, NotificationsService, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint,uint,QDBusMessage)));
}

void DesktopNotifications::show(const QString &subject, const QString &title, const QString &message, int msecs)
{
    const quint64 show = ++m_shows;
    auto *call = new QDBusPendingCallWatcher(m_bus.asyncCall(NotificationsCall(QStringLiteral("GetCapabilities")),
                                                             CallTimeout), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, show, subject, title, message, msecs](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> capabilities = *call;
        if (capabilities.isError())
            return;   // no notification server
        QDBusMessage notify = NotificationsCall(QStringLiteral("Notify"));
        // The same fields as Qt's tray sends for a warning balloon; urgency 1 is "normal".
        const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
        // Pairs of key and label.
        const QStringList actions = capabilities.value().contains(QStringLiteral("actions"))
                                        ? QStringList{DefaultAction, tr("Examine"), ExamineAction, tr("Examine")}
                                        : QStringList();
        // The body is plain text: escaped for a server that would read it as markup.
        notify << QCoreApplication::applicationName() << uint(0) << QStringLiteral("dialog-warning") << title
               << NotificationBody(message, capabilities.value().contains(QStringLiteral("body-markup"))) << actions
               << hints << qint32(msecs);
        auto *shown = new QDBusPendingCallWatcher(m_bus.asyncCall(notify, CallTimeout), this);
        connect(shown, &QDBusPendingCallWatcher::finished, this, [this, show, subject](QDBusPendingCallWatcher *shown) {
            shown->deleteLater();
            const QDBusPendingReply<uint> id = *shown;
            if (id.isError())
                return;
            // What it warns of passed while the server was still answering.
            if (m_withdrawnAfter.value(subject) >= show)
                close(id.value());
            else
                m_shown.insert(id.value(), {subject, shown->reply().service()});
        });
    });
}

void DesktopNotifications::withdraw(const QString &subject)
{
    m_withdrawnAfter.insert(subject, m_shows);
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (it->subject == subject) {
            close(it.key());
            it = m_shown.erase(it);
        } else {
            ++it;
        }
    }
}

void DesktopNotifications::close(uint id)
{
    QDBusMessage closing = NotificationsCall(QStringLiteral("CloseNotification"));
    closing << id;
    m_bus.send(closing);
}

QHash<uint, DesktopNotifications::Shown>::iterator DesktopNotifications::find(uint id, const QDBusMessage &signal)
{
    const auto shown = m_shown.find(id);
    return shown != m_shown.end() && shown->server == signal.service() ? shown : m_shown.end();
}

void DesktopNotifications::onActionInvoked(uint id, const QString &action, const QDBusMessage &signal)
{
    const auto shown = find(id, signal);
    if (shown == m_shown.end() || (action != DefaultAction && action != ExamineAction))
        return;
    Q_EMIT activated(shown->subject);
}

void DesktopNotifications::onClosed(uint id, uint, const QDBusMessage &signal)
{
    const auto shown = find(id, signal);
    if (shown != m_shown.end())
        m_shown.erase(shown);
}
