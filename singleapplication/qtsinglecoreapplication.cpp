#include "qtsinglecoreapplication.h"

#include "singleinstance_p.h"

QtSingleCoreApplication::QtSingleCoreApplication(int &argc, char **argv, const QString &namePrefix)
    : QCoreApplication(argc, argv), m_id(QtSingleApplication::defaultId())
{
    m_peer = new SingleInstancePeer(m_id, namePrefix, this);
    connect(m_peer, &SingleInstancePeer::messageReceived, this, &QtSingleCoreApplication::messageReceived);
}

QtSingleCoreApplication::~QtSingleCoreApplication() = default;

bool QtSingleCoreApplication::isRunning(QtSingleApplication::Claim claim)
{
    return m_peer->isClient(claim == QtSingleApplication::AskOnly ? SingleInstancePeer::Claim::AskOnly
                                                                  : SingleInstancePeer::Claim::Become);
}

QString QtSingleCoreApplication::instanceProblem() const
{
    return m_peer->problem();
}

bool QtSingleCoreApplication::sendMessage(const QString &message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}

bool QtSingleCoreApplication::waitForInstanceEnd(int timeout)
{
    return m_peer->waitForInstanceEnd(timeout);
}

void QtSingleCoreApplication::releaseInstance()
{
    m_peer->release();
}
