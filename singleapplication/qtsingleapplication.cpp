#include "qtsingleapplication.h"

#include "singleinstance_p.h"

#include <QFileInfo>

QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool GUIenabled)
    : QApplication(argc, argv, GUIenabled)
{
    m_id = defaultId();
    init();
}

QtSingleApplication::QtSingleApplication(int &argc, char **argv, const QString &namePrefix)
    : QApplication(argc, argv), m_namePrefix(namePrefix)
{
    m_id = defaultId();
    init();
}

QtSingleApplication::QtSingleApplication(const QString &id, int &argc, char **argv, const QString &namePrefix)
    : QApplication(argc, argv), m_id(id), m_namePrefix(namePrefix)
{
    init();
}

QtSingleApplication::~QtSingleApplication() = default;

void QtSingleApplication::init()
{
    m_peer = new SingleInstancePeer(m_id, m_namePrefix, this);
    connect(m_peer, &SingleInstancePeer::messageReceived, this,
            &QtSingleApplication::messageReceived);
}

QString QtSingleApplication::defaultId()
{
    const QString path = QCoreApplication::applicationFilePath();
    QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = path;
    return SingleInstancePlatform::normalisedExecutablePath(canonical);
}

bool QtSingleApplication::isRunning(Claim claim)
{
    return m_peer->isClient(claim == AskOnly ? SingleInstancePeer::Claim::AskOnly
                                             : SingleInstancePeer::Claim::Become);
}

QString QtSingleApplication::instanceProblem() const
{
    return m_peer->problem();
}

QString QtSingleApplication::serverName() const
{
    return m_peer->serverName();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}

bool QtSingleApplication::waitForInstanceEnd(int timeout)
{
    return m_peer->waitForInstanceEnd(timeout);
}

void QtSingleApplication::releaseInstance()
{
    m_peer->release();
}
