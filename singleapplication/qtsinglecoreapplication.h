#pragma once

#include "qtsingleapplication.h"

#include <QCoreApplication>

class SingleInstancePeer;

// The single-instance side of QtSingleApplication on a QCoreApplication: the
// same identity, the same lock and the same messages, and no display. A start
// that only hands its message over, or finds nothing to do, needs no GUI, so
// it works where no display is (ssh, cron, a package's maintainer script).
class QtSingleCoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    QtSingleCoreApplication(int &argc, char **argv,
                            const QString &namePrefix = QtSingleApplication::DefaultNamePrefix);
    ~QtSingleCoreApplication() override;

    // As QtSingleApplication::isRunning().
    bool isRunning(QtSingleApplication::Claim claim = QtSingleApplication::BecomeInstance);
    QString instanceProblem() const;
    QString id() const { return m_id; }

public Q_SLOTS:
    bool sendMessage(const QString &message, int timeout = 5000);

public:
    bool waitForInstanceEnd(int timeout);
    void releaseInstance();

Q_SIGNALS:
    void messageReceived(const QString &message);

private:
    QString m_id;
    SingleInstancePeer *m_peer = nullptr;
};
