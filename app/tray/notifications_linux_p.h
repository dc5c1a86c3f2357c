#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

// Warnings as desktop notifications (org.freedesktop.Notifications), for
// when the program draws no tray icon of its own to put a balloon beside.
class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    DesktopNotifications(const QDBusConnection &bus, QObject *parent);

    // Nothing happens without a notification server.
    void show(const QString &title, const QString &message, int msecs);

private:
    QDBusConnection m_bus;
};
