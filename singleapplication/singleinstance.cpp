#include "singleinstance_p.h"

#include "frame_p.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

using namespace SingleInstanceWire;

// One connection from a later start. Reads asynchronously and gives up on a
// client that sends garbage or no whole frame in time.
class IncomingConnection : public QObject
{
    Q_OBJECT
public:
    IncomingConnection(QLocalSocket *socket, QObject *parent)
        : QObject(parent), m_socket(socket)
    {
        socket->setParent(this);
        socket->setReadBufferSize(64 * 1024);
        m_timer.setSingleShot(true);
        m_timer.start(SingleInstancePeer::FrameTimeoutMs);
        connect(&m_timer, &QTimer::timeout, this, &IncomingConnection::drop);
        connect(socket, &QLocalSocket::readyRead, this, &IncomingConnection::readFrame);
        connect(socket, &QLocalSocket::disconnected, this, &IncomingConnection::finish);
        // Bytes may already be waiting; read them once the owner has connected to us.
        QMetaObject::invokeMethod(this, &IncomingConnection::readFrame, Qt::QueuedConnection);
    }

Q_SIGNALS:
    void frameReceived(const QString &message);
    void finished();

private:
    void readFrame()
    {
        while (m_reader.state() == FrameReader::State::NeedMore && m_socket->bytesAvailable() > 0) {
            const qint64 want = qMin<qint64>(m_reader.bytesWanted(), 64 * 1024);
            m_reader.feed(m_socket->read(want));
        }
        if (m_reader.state() == FrameReader::State::Invalid) {
            drop();
        } else if (m_reader.state() == FrameReader::State::Complete && !m_answered) {
            m_answered = true;
            m_timer.stop();
            m_socket->write(acknowledgement());
            m_socket->flush();
            emit frameReceived(m_reader.message());
            m_socket->disconnectFromServer();
        }
    }

    void drop()
    {
        m_timer.stop();
        m_socket->abort();
        finish();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        emit finished();
        deleteLater();
    }

    QLocalSocket *m_socket;
    QTimer m_timer;
    FrameReader m_reader;
    bool m_answered = false;
    bool m_finished = false;
};

QString SingleInstancePeer::identityHash(const QString &appId)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(appId.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(SingleInstancePlatform::userIdentity());
    return QString::fromLatin1(hash.result().toHex());
}

SingleInstancePeer::SingleInstancePeer(const QString &appId, QObject *parent)
    : QObject(parent)
{
    m_listenRetry.setInterval(ListenRetryMs);
    connect(&m_listenRetry, &QTimer::timeout, this, &SingleInstancePeer::listen);

    const SingleInstancePlatform::Place place = SingleInstancePlatform::privatePlace();
    if (!place.problem.isEmpty()) {
        // Nowhere to keep a lock that only we can hold: neither be nor look
        // for an instance, rather than run unguarded.
        m_problem = place.problem;
        return;
    }
    const QString hash = identityHash(appId);
    const QString &dir = place.directory;
    const QLatin1String prefix("kvh-");
    // A socket path that fits the platform limit keeps as much of the hash as
    // fits; 16 hex digits (64 bits) or more keep any realistic number of
    // executable paths apart, however alike. A directory too long even for
    // that is reached through its descriptor (ServerAddress), with room for
    // the whole hash.
    int digits = hash.size();
    if (const int limit = SingleInstancePlatform::maxServerNameLength(); limit > 0) {
        const int room = limit - int(QFile::encodeName(dir + u'/' + prefix).size());
        if (room >= 16)
            digits = qMin(room, int(hash.size()));
    }
    const QString fileName = prefix + hash.left(digits);
    m_address = std::make_unique<SingleInstancePlatform::ServerAddress>(dir, fileName);
    if (!dir.isEmpty())
        m_socketPath = dir + u'/' + fileName;
    m_lockName = SingleInstancePlatform::lockName(dir, fileName);
    m_lock = std::make_unique<SingleInstancePlatform::InstanceLock>(m_lockName);
}

SingleInstancePeer::~SingleInstancePeer()
{
    release();
}

void SingleInstancePeer::release()
{
    // The socket goes first: once the lock is free, the socket name belongs
    // to whoever takes it next.
    m_listenRetry.stop();
    if (m_server)
        m_server->close();
    if (m_lock && m_lock->isTaken())
        m_lock.reset();
}

bool SingleInstancePeer::isListening() const
{
    return m_server && m_server->isListening();
}

bool SingleInstancePeer::isClient(Claim claim)
{
    if (m_decided)
        return m_isClient;
    m_decided = true;
    m_isClient = true;
    if (!m_problem.isEmpty())
        return true;

    using State = SingleInstancePlatform::InstanceLock::State;
    const State state = claim == Claim::AskOnly ? m_lock->probe() : m_lock->take();
    switch (state) {
    case State::Taken:
        m_isClient = false;
        becomeInstance();
        return false;
    case State::Free:
        // Asked only, and nobody runs: this process is not the instance either.
        m_isClient = false;
        return false;
    case State::HeldElsewhere:
        return true;
    case State::Failed:
        break;
    }
    m_problem = m_lock->error();
    return true;
}

void SingleInstancePeer::becomeInstance()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(MaxPendingConnections);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstancePeer::acceptConnections);
    listen();
}

void SingleInstancePeer::listen()
{
    // Only the lock holder gets here, so any socket file is a dead instance's.
    QLocalServer::removeServer(serverName());
    if (m_server->listen(serverName())) {
        m_listenRetry.stop();
        return;
    }
    // The lock holder stays the instance whether or not it can listen: later
    // starts find it and fail to deliver, rather than run a second tray. The
    // name may clear (a file in the way removed), so keep trying.
    if (!m_listenFailureReported) {
        m_listenFailureReported = true;
        qWarning("Single instance: cannot listen on %s: %s; trying again every %d ms",
                 qPrintable(serverName()), qPrintable(m_server->errorString()), ListenRetryMs);
    }
    if (!m_listenRetry.isActive())
        m_listenRetry.start();
}

void SingleInstancePeer::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (m_pending >= MaxPendingConnections
            || !SingleInstancePlatform::peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_pending;
        auto *connection = new IncomingConnection(socket, this);
        connect(connection, &IncomingConnection::finished, this, [this] { --m_pending; });
        // Queued, so a handler that opens a dialog or spins an event loop
        // cannot delete the connection under the reader.
        connect(connection, &IncomingConnection::frameReceived, this,
                &SingleInstancePeer::messageReceived, Qt::QueuedConnection);
    }
}

bool SingleInstancePeer::sendMessage(const QString &message, int timeout)
{
    const std::optional<QByteArray> frame = encode(message);
    if (!frame || !isClient() || !m_problem.isEmpty())
        return false;

    const QDeadlineTimer deadline(qMax(0, timeout));
    const QByteArray expected = acknowledgement();
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(serverName());
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (!SingleInstancePlatform::peerIsSameUser(socket.socketDescriptor()))
                return false;
            auto process = std::make_unique<SingleInstancePlatform::PeerProcess>(socket.socketDescriptor());
            socket.write(*frame);
            while (socket.bytesToWrite() > 0 && !deadline.hasExpired()
                   && socket.waitForBytesWritten(int(deadline.remainingTime()))) {
            }
            while (socket.bytesAvailable() < expected.size() && !deadline.hasExpired()
                   && socket.waitForReadyRead(int(deadline.remainingTime()))) {
            }
            const QByteArray answer = socket.read(expected.size());
            if (answer == expected) {
                m_instanceProcess = std::move(process);
                return true;
            }
            // Only a hang-up without a word is worth another try: an instance
            // with its hands full drops newcomers unread, so the frame was not
            // taken. Anything else (a wrong answer, silence) is final.
            if (!answer.isEmpty() || socket.state() != QLocalSocket::UnconnectedState)
                return false;
        }
        // Nobody listening yet: the instance may be between taking the lock
        // and listening.
        if (deadline.remainingTime() < 20)
            return false;
        QThread::msleep(20);
    }
}

bool SingleInstancePeer::waitForInstanceEnd(int timeout)
{
    return m_instanceProcess && m_instanceProcess->isKnown() && m_instanceProcess->waitForEnd(timeout);
}

#include "singleinstance.moc"
