// A small program the single-instance tests run as real processes.
//
//   serve <id> <log> [child]   become the instance, print "ready" once listening
//                              and append each message to <log> as one line;
//                              the message "quit" ends it, as a tray's "-q" does;
//                              "child" first starts a detached process that
//                              outlives us and prints "child <pid>";
//                              exit 3 when another instance runs
//   send <id> <message> <timeout> [repeat]
//                              send <message> (repeated) and exit 0 when it was
//                              acknowledged, 1 when not, 2 when no instance ran
//                              and this process became the instance itself
//   race <id> <log> <message>  send when an instance runs, otherwise serve
//   quit <program> <timeout>   what a "-q" start of <program> does, with a wait
//                              of <timeout> ms: as <program>'s identity, only
//                              ask, send "-q", then wait for the instance's
//                              process to end; exit 0 when it did (or only
//                              threads stuck on a drive are left of it), 3 when
//                              the wait ran out, 1 when "-q" was not
//                              acknowledged, 2 when no instance ran
//   connect <socket> <message> <timeout>
//                              a bare client of any user, without the layer,
//                              of the socket file <socket>:
//                              exit 0 acknowledged, 1 connected but not
//                              acknowledged, 2 could not connect
//   listen <socket> <log>      a bare server of any user at the socket file
//                              <socket> that acknowledges every connection at
//                              once and logs the bytes it gets
//   flood <socket> <holders>   a program of the same user that floods the
//                              socket: <holders> connections that never send
//                              a byte, half of them held until the instance
//                              drops them, half closed and re-opened as fast
//                              as it can; every dropped one is re-opened. Prints
//                              "flooding" once all were open, then every
//                              second "opened <n>" (connections so far)
//
// <socket> is reached as the layer reaches it, at any length of its path.
//
// <id> "-" means the default identity (the executable path).

#include "frame_p.h"
#include "qtsingleapplication.h"
#include "singleinstance_p.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One message per line, so a message with a line break must not split.
QString escaped(QString message)
{
    message.replace(u'\\', QLatin1String("\\\\"));
    message.replace(u'\n', QLatin1String("\\n"));
    message.replace(u'\r', QLatin1String("\\r"));
    return message;
}

void appendLine(const QString &path, const QByteArray &line)
{
    QFile log(path);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(line + '\n');
}

std::unique_ptr<QtSingleApplication> makeApp(const QString &id, int &argc, char **argv)
{
    if (id == QLatin1String("-"))
        return std::make_unique<QtSingleApplication>(argc, argv);
    return std::make_unique<QtSingleApplication>(id, argc, argv);
}

int serve(QtSingleApplication &app, const QString &log, bool withChild)
{
    if (app.isRunning())
        return 3;
    QObject::connect(&app, &QtSingleApplication::messageReceived, &app,
                     [log](const QString &message) {
                         appendLine(log, escaped(message).toUtf8());
                         if (message == QLatin1String("quit"))
                             QCoreApplication::quit();
                     });
    if (withChild) {
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &pid))
            return 4;
        say("child " + QByteArray::number(pid));
    }
    say("ready");
    return app.exec();
}

using SingleInstancePlatform::ServerAddress;

std::unique_ptr<ServerAddress> addressOf(const QString &socketFile)
{
    const QFileInfo file(socketFile);
    return std::make_unique<ServerAddress>(file.path(), file.fileName());
}

int bareConnect(const QString &socketFile, const QString &message, int timeout)
{
    const auto address = addressOf(socketFile);
    QLocalSocket socket;
    socket.connectToServer(address->name());
    if (!socket.waitForConnected(timeout))
        return 2;
    socket.write(*SingleInstanceWire::encode(message));
    socket.waitForBytesWritten(timeout);
    const QByteArray ack = SingleInstanceWire::acknowledgement();
    const QDeadlineTimer deadline(timeout);
    QByteArray answer;
    while (answer.size() < ack.size() && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        answer += socket.readAll();
    }
    return answer == ack ? 0 : 1;
}

int bareListen(QCoreApplication &app, const QString &socketFile, const QString &log)
{
    const auto address = addressOf(socketFile);
    QLocalServer listener;
    listener.setSocketOptions(QLocalServer::WorldAccessOption);
    QLocalServer::removeServer(address->name());
    if (!listener.listen(address->name()))
        return 4;
    QObject::connect(&listener, &QLocalServer::newConnection, &app, [&] {
        while (QLocalSocket *socket = listener.nextPendingConnection()) {
            socket->write(SingleInstanceWire::acknowledgement());
            socket->flush();
            QObject::connect(socket, &QLocalSocket::readyRead, socket,
                             [socket, log] { appendLine(log, socket->readAll().toHex()); });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    say("ready");
    return app.exec();
}

int flood(const QString &socketFile, int holders)
{
    const auto address = addressOf(socketFile);
    const QByteArray path = QFile::encodeName(address->name());
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof(target.sun_path)))
        return 4;
    std::memcpy(target.sun_path, path.constData(), size_t(path.size()));

    std::vector<pollfd> held(size_t(holders), pollfd{-1, POLLIN, 0});
    qint64 opened = 0;
    bool announced = false;
    QDeadlineTimer nextReport(1000);
    for (quint64 round = 0;; ++round) {
        for (size_t i = 0; i < held.size(); ++i) {
            // The odd ones are re-opened every round, the even ones held.
            if (held[i].fd >= 0 && i % 2 == 1) {
                ::close(held[i].fd);
                held[i].fd = -1;
            }
            if (held[i].fd >= 0)
                continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 5;
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof(target)) == 0) {
                held[i].fd = fd;
                ++opened;
            } else {
                ::close(fd); // the backlog is full: again next round
            }
        }
        if (!announced && std::all_of(held.cbegin(), held.cend(), [](const pollfd &p) { return p.fd >= 0; })) {
            announced = true;
            say("flooding");
        }
        // Whatever the instance hung up on is re-opened next round.
        if (::poll(held.data(), nfds_t(held.size()), 1) > 0) {
            for (pollfd &p : held) {
                if (p.fd >= 0 && p.revents != 0) {
                    ::close(p.fd);
                    p.fd = -1;
                }
                p.revents = 0;
            }
        }
        if (nextReport.hasExpired()) {
            say("opened " + QByteArray::number(opened));
            nextReport.setRemainingTime(1000);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString mode = args.value(0);
    // The application object sees no arguments: a message such as "-style"
    // must reach us, not Qt's option parser.
    int appArgc = 1;

    if (mode == QLatin1String("connect") && args.size() == 4) {
        QCoreApplication app(appArgc, argv);
        return bareConnect(args.at(1), args.at(2), args.at(3).toInt());
    }
    if (mode == QLatin1String("listen") && args.size() == 3) {
        QCoreApplication app(appArgc, argv);
        return bareListen(app, args.at(1), args.at(2));
    }
    if (mode == QLatin1String("flood") && args.size() == 3) {
        QCoreApplication app(appArgc, argv);
        return flood(args.at(1), args.at(2).toInt());
    }
    if (mode == QLatin1String("serve") && (args.size() == 3 || args.size() == 4)) {
        const auto app = makeApp(args.at(1), appArgc, argv);
        return serve(*app, args.at(2), args.value(3) == QLatin1String("child"));
    }
    if (mode == QLatin1String("send") && (args.size() == 4 || args.size() == 5)) {
        const auto app = makeApp(args.at(1), appArgc, argv);
        if (!app->isRunning())
            return 2;
        const QString message = args.at(2).repeated(args.size() == 5 ? args.at(4).toInt() : 1);
        return app->sendMessage(message, args.at(3).toInt()) ? 0 : 1;
    }
    if (mode == QLatin1String("quit") && args.size() == 3) {
        const QString id = SingleInstancePlatform::normalisedExecutablePath(QFileInfo(args.at(1)).canonicalFilePath());
        // The program's identity and its own name prefix.
        QtSingleApplication app(id, appArgc, argv, QStringLiteral("kvh-"));
        if (!app.isRunning(QtSingleApplication::AskOnly))
            return 2;
        if (!app.sendMessage(QStringLiteral("-q"), 5000))
            return 1;
        return app.waitForInstanceEnd(args.at(2).toInt()) ? 0 : 3;
    }
    if (mode == QLatin1String("race") && args.size() == 4) {
        const auto app = makeApp(args.at(1), appArgc, argv);
        if (app->isRunning())
            return app->sendMessage(args.at(3), 10000) ? 0 : 1;
        return serve(*app, args.at(2), false);
    }
    QTextStream(stderr) << "usage: see the comment at the top of si_probe.cpp\n";
    return 64;
}
