#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>

// Warnings as desktop notifications (org.freedesktop.Notifications), for
// when the program draws no tray icon of its own to put a balloon beside.
// Where the server shows actions, a notification offers to examine what it
// is about, and a click on it does the same.
class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    DesktopNotifications(const QDBusConnection &bus, QObject *parent);

    // Nothing happens without a notification server. subject: what the
    // notification is about, handed back by activated().
    void show(const QString &subject, const QString &title, const QString &message, int msecs);
    // Closes the notifications about subject that are still out, also one
    // whose Notify call has not been answered yet.
    void withdraw(const QString &subject);

Q_SIGNALS:
    // The user clicked a notification about subject, or chose its action.
    void activated(const QString &subject);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action, const QDBusMessage &signal);
    void onClosed(uint id, uint reason, const QDBusMessage &signal);

private:
    struct Shown
    {
        QString subject;
        // The unique name of the server that gave the id.
        QString server;
    };
    void close(uint id);
    // The notification the server that sent signal gave this id, if it is still out.
    QHash<uint, Shown>::iterator find(uint id, const QDBusMessage &signal);

    QDBusConnection m_bus;
    // The notifications still out, by the server's ids.
    QHash<uint, Shown> m_shown;
    // Numbers the shows; a subject's entry is the last show before its withdrawal.
    quint64 m_shows = 0;
    QHash<QString, quint64> m_withdrawnAfter;
};
