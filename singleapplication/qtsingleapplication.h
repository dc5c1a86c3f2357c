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
    // Begins the names of the lock, socket and pipe unless the program gives its own.
    static constexpr QLatin1StringView DefaultNamePrefix{"qtsingleapp-"};

    QtSingleApplication(int &argc, char **argv, bool GUIenabled = true);
    // The program's own prefix for the names of its lock, socket and pipe
    // (DefaultNamePrefix otherwise), so they say whose they are.
    QtSingleApplication(int &argc, char **argv, const QString &namePrefix);
    // An explicit identity in place of the executable path; still per user.
    QtSingleApplication(const QString &id, int &argc, char **argv,
                        const QString &namePrefix = DefaultNamePrefix);
    ~QtSingleApplication() override;

    enum Claim {
        BecomeInstance, // become the instance when none runs
        AskOnly,        // only find out, for a start that would not run anyway
    };

    // True when another instance runs. When false and claim is BecomeInstance,
    // this process has become the instance and receives the messages of later
    // starts; asked only, it never takes the instance's place, so it cannot
    // stand in the way of a start that does. Also true when there is no
    // private place to decide it in (see instanceProblem()). Decided once.
    bool isRunning(Claim claim = BecomeInstance);
    // Why this process can neither be nor reach an instance (no private
    // runtime directory, an unusable lock); empty when all is well.
    QString instanceProblem() const;
    QString id() const { return m_id; }
    // The name of the local socket the instance listens on; for a long runtime
    // directory it goes through a descriptor, good in this process only.
    // Empty when instanceProblem() is not.
    QString serverName() const;

    // The identity a process started from this executable gets by default.
    static QString defaultId();

public Q_SLOTS:
    // True only when the running instance acknowledged the message within timeout ms.
    bool sendMessage(const QString &message, int timeout = 5000);

public:
    // After sendMessage() succeeded: waits up to timeout ms for the running
    // instance's process to end, as after a quit message. True once it has
    // (on Linux also once only threads stuck on a drive that stopped
    // answering are left of it).
    bool waitForInstanceEnd(int timeout);
    // The instance stops listening for later starts and lets go of the
    // instance, so the next start becomes the instance at once; for a process
    // about to end.
    void releaseInstance();

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    void init();

    QString m_id;
    QString m_namePrefix{DefaultNamePrefix};
    SingleInstancePeer *m_peer = nullptr;
};
