#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

// The item's side of org.kde.StatusNotifierWatcher: asks whether a host is
// registered, lists the item (the connection's unique name) with the watcher
// that has one, and follows watchers and hosts that come, go or restart.
class StatusNotifierWatcherClient : public QObject
{
    Q_OBJECT
public:
    StatusNotifierWatcherClient(const QDBusConnection &bus, QObject *parent);

    // Whether any answer about the watcher came yet.
    bool answered() const { return m_answered; }
    bool hostRegistered() const { return m_hostRegistered; }
    // Listed by the watcher now on the bus, and a host is registered with it.
    bool showsItem() const { return !m_listedBy.isEmpty() && m_hostRegistered; }

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void OnHostRegistered();
    void OnHostUnregistered();
    void OnNameRegistered(const QString &name);

private:
    void askWatcher();
    void registerItem(const QString &watcher);
    void forgetWatcher();

    QDBusConnection m_bus;
    // Set once the first answer about the watcher came: until then nothing is made,
    // so Qt never makes a tray of its own while a host is there.
    bool m_answered = false;
    // The watcher that lists the item (its unique name), and whether it has a host.
    QString m_listedBy;
    // The watcher a registration is on its way to: a watcher may list an item twice.
    QString m_registeringWith;
    bool m_hostRegistered = false;
    // The last question asked, and the one whose answer the state is from.
    quint64 m_asked = 0;
    quint64 m_taken = 0;
    int m_failures = 0;
    QTimer m_retry;
};
