#include "singleinstance_p.h"

#include "frame_p.h"
#include "localsocket_p.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <algorithm>

using namespace SingleInstanceWire;

// One connection from a later start. Reads asynchronously, gives up on a
// client that sends garbage or no whole frame in time, and passes a message
// on only once its sender has the acknowledgement: a sender that hung up
// meanwhile (its time ran out, it was killed) reports failure, so its
// message is dropped unread.
class IncomingConnection : public QObject
{
    Q_OBJECT
public:
    IncomingConnection(LocalSocket *socket, QObject *parent)
        : QObject(parent), m_socket(socket)
    {
        socket->setParent(this);
        socket->setReadBufferSize(64 * 1024);
        m_timer.setSingleShot(true);
        m_timer.start(SingleInstancePeer::FrameTimeoutMs);
        connect(&m_timer, &QTimer::timeout, this, &IncomingConnection::drop);
        connect(socket, &LocalSocket::readyRead, this, &IncomingConnection::readFrame);
        connect(socket, &LocalSocket::bytesWritten, this, &IncomingConnection::answerWritten);
        connect(socket, &LocalSocket::disconnected, this, &IncomingConnection::finish);
    }

    // Reads what has come already; called once the owner has connected to us.
    void start() { readFrame(); }
    // Still waiting for a whole frame.
    bool isIdle() const { return m_state == State::Reading; }

    void drop()
    {
        m_state = State::Done;
        m_timer.stop();
        m_socket->abort();
        finish();
    }

Q_SIGNALS:
    void frameReceived(const QString &message);
    void finished();

private:
    enum class State { Reading, Answering, Done };

    void readFrame()
    {
        if (m_state != State::Reading)
            return;
        while (m_reader.state() == FrameReader::State::NeedMore && m_socket->bytesAvailable() > 0) {
            const qint64 want = qMin<qint64>(m_reader.bytesWanted(), 64 * 1024);
            m_reader.feed(m_socket->read(want));
        }
        if (m_reader.state() == FrameReader::State::Invalid)
            drop();
        else if (m_reader.state() == FrameReader::State::Complete)
            answer();
    }

    void answer()
    {
        m_state = State::Answering;
        switch (SingleInstancePlatform::sendAnswer(*m_socket, acknowledgement())) {
        case SingleInstancePlatform::Answer::Delivered:
            deliver();
            break;
        case SingleInstancePlatform::Answer::Refused:
            drop();
            break;
        case SingleInstancePlatform::Answer::Pending:
            break; // answerWritten() or a hang-up decides; the timer bounds the wait
        }
    }

    void answerWritten()
    {
        if (m_state == State::Answering && m_socket->bytesToWrite() == 0)
            deliver();
    }

    void deliver()
    {
        m_state = State::Done;
        m_timer.stop();
        emit frameReceived(m_reader.message());
        m_socket->disconnectFromServer();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_state = State::Done;
        emit finished();
        deleteLater();
    }

    LocalSocket *m_socket;
    QTimer m_timer;
    FrameReader m_reader;
    State m_state = State::Reading;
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

SingleInstancePeer::SingleInstancePeer(const QString &appId, const QString &namePrefix, QObject *parent)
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
    const QString &prefix = namePrefix;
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
    m_server = new LocalServer(this);
    m_server->setMaxPendingConnections(MaxPendingConnections);
    connect(m_server, &LocalServer::newConnection, this, &SingleInstancePeer::acceptConnections);
    listen();
}

void SingleInstancePeer::listen()
{
    // Only the lock holder gets here, so any socket file is a dead instance's.
    LocalServer::removeServer(serverName());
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
    while (LocalSocket *socket = m_server->nextPendingConnection()) {
        if (!SingleInstancePlatform::peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (m_connections.size() >= MaxPendingConnections) {
            // However a program of ours holds or re-opens connections, a real
            // start gets in: it sends its frame at once, and is answered as
            // it comes, so the one that waited longest without a frame goes.
            const auto oldest = std::find_if(m_connections.cbegin(), m_connections.cend(),
                                             [](const IncomingConnection *c) { return c->isIdle(); });
            if (oldest == m_connections.cend()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            (*oldest)->drop(); // forgets it at once
        }
        auto *connection = new IncomingConnection(socket, this);
        m_connections.append(connection);
        connect(connection, &IncomingConnection::finished, this, [this, connection] { forget(connection); });
        // Queued, so a handler that opens a dialog or spins an event loop
        // cannot delete the connection under the reader.
        connect(connection, &IncomingConnection::frameReceived, this,
                &SingleInstancePeer::messageReceived, Qt::QueuedConnection);
        // A frame that came with the connection is answered now, before
        // later newcomers can push it out.
        connection->start();
    }
}

void SingleInstancePeer::forget(IncomingConnection *connection)
{
    m_connections.removeOne(connection);
}

bool SingleInstancePeer::sendMessage(const QString &message, int timeout)
{
    const std::optional<QByteArray> frame = encode(message);
    if (!frame || !isClient() || !m_problem.isEmpty())
        return false;

    const QDeadlineTimer deadline(qMax(0, timeout));
    const QByteArray expected = acknowledgement();
    for (;;) {
        LocalSocket socket;
        if (socket.connectToServer(serverName(), int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (!SingleInstancePlatform::peerIsSameUser(socket.socketDescriptor()))
                return false;
            auto process = std::make_unique<SingleInstancePlatform::PeerProcess>(socket.socketDescriptor());
            socket.write(*frame);
            while (socket.bytesToWrite() > 0 && !deadline.hasExpired()
                   && socket.waitForBytesWritten(int(deadline.remainingTime()))) {
            }
            QByteArray answer;
            while (answer.size() < expected.size() && !deadline.hasExpired()) {
                if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())))
                    break;
                answer += socket.read(expected.size() - answer.size());
            }
            answer += socket.read(expected.size() - answer.size());
            // The instance acts on a message only once we have its answer.
            // Giving up, we stop taking answers first: an answer that came
            // before still counts, any later one is refused to the instance,
            // which then drops the message.
            const bool hungUp = !socket.isConnected();
            if (answer.size() < expected.size() && !hungUp)
                answer += SingleInstancePlatform::stopAnswers(socket, expected.size() - answer.size());
            if (answer == expected) {
                // The instance has seen its answer taken once it hangs up.
                if (socket.isConnected())
                    socket.waitForDisconnected(AnswerSeenMs);
                m_instanceProcess = std::move(process);
                return true;
            }
            // Only a hang-up without a word is worth another try: the
            // instance answers before it acts, so the frame was not taken.
            // Anything else (a wrong answer, silence) is final.
            if (!answer.isEmpty() || !hungUp)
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
