#pragma once

#include <QApplication>

class SingleInstancePeer;

// A QApplication that knows whether another instance with the same identity
// runs, and passes text messages from later starts to the running one.
//
// The default identity is the canonical executable path together with the
// user, so copies at different paths, and different users, never meet.
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    QtSingleApplication(int &argc, char **argv, bool GUIenabled = true);
    // An explicit identity in place of the executable path; still per user.
    QtSingleApplication(const QString &id, int &argc, char **argv);
    ~QtSingleApplication() override;

    // True when another instance runs. When false, this process has become
    // the instance and receives the messages of later starts.
    bool isRunning();
    QString id() const { return m_id; }
    // The name of the local socket the instance listens on; for a long runtime
    // directory it goes through a descriptor, good in this process only.
    QString serverName() const;

    // The identity a process started from this executable gets by default.
    static QString defaultId();

public Q_SLOTS:
    // True only when the running instance acknowledged the message within timeout ms.
    bool sendMessage(const QString &message, int timeout = 5000);

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    void init();

    QString m_id;
    SingleInstancePeer *m_peer = nullptr;
};
