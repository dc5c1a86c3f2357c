// The single-instance layer under faults, with real processes of si_probe
// (see the comment at its top for its modes). Every test gets its own runtime
// directory and a random identity, so runs never meet each other.

#include "childprocesses.h"
#include "frame_p.h"
#include "qtsingleapplication.h"
#include "runtimedirectory.h"
#include "singleinstance_p.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

#include <map>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace SingleInstanceWire;

namespace {

const QString Probe = QStringLiteral(SI_PROBE_BIN);
// The longest socket path Qt's local server takes on Linux: sun_path less
// its NUL and one more byte (a 107-byte path fails with "Name error").
constexpr int MaxSocketPath = int(sizeof(sockaddr_un{}.sun_path)) - 2;

// How long a silent client may hold a connection: a correctness bound, not speed.
constexpr int FewSeconds = 10000;

class Probes : public Children
{
public:
    QProcess *probe(const QStringList &args, bool captureErrors = false)
    {
        return start(Probe, args, captureErrors);
    }
    QProcess *probeAsNobody(const QStringList &args) { return startAsNobody(Probe, args); }
    int run(const QStringList &args, int timeout = 30000) { return finish(probe(args), timeout); }
};

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// What a bare listener (probe mode "listen") has logged from all earlier
// connections: a marker goes last and is waited for, so nothing sent before
// it is still on its way.
QStringList receivedBy(const QString &serverName, const QString &log)
{
    const QString marker = QLatin1String(QByteArray("end of test").toHex());
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(5000))
        return {QStringLiteral("(listener unreachable)")};
    socket.write("end of test");
    socket.flush();
    if (!QTest::qWaitFor([&] { return readLines(log).contains(marker); }, 10000))
        return {QStringLiteral("(marker not logged)")};
    QStringList lines = readLines(log);
    lines.removeOne(marker);
    return lines;
}

QByteArray header(quint32 length)
{
    QByteArray bytes(HeaderSize, Qt::Uninitialized);
    bytes[0] = Magic;
    qToBigEndian<quint32>(length, bytes.data() + 1);
    return bytes;
}

// Whether an instance holds the lock, asked as a start that only asks would.
bool lockHeld(const QString &lock)
{
    return SingleInstancePlatform::InstanceLock(lock).probe() == SingleInstancePlatform::InstanceLock::State::HeldElsewhere;
}

// The process a probe started with "child", adopted so it ends with the test; 0 if none.
qint64 startedChild(Probes &children, QProcess *probe)
{
    const QByteArrayList lines = children.output(probe).split('\n');
    const auto child = std::find_if(lines.cbegin(), lines.cend(),
                                    [](const QByteArray &l) { return l.startsWith("child "); });
    if (child == lines.cend())
        return 0;
    const qint64 pid = child->mid(6).toLongLong();
    children.adopt(pid);
    return pid;
}

// What the open descriptors of a process lead to.
QStringList descriptorsOf(qint64 pid)
{
    const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
    QStringList targets;
    for (const QString &fd : QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const ssize_t size = ::readlink(QFile::encodeName(dir + u'/' + fd).constData(), target, sizeof(target));
        if (size > 0)
            targets << QFile::decodeName(QByteArray(target, int(size)));
    }
    return targets;
}

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

enum class Stale { Killed, ChildLeft, PidNamespace };
enum class Stranger { PrivateDirectory, PrivateSocket, OpenedSocket, ForeignServer };

} // namespace

Q_DECLARE_METATYPE(Stale)
Q_DECLARE_METATYPE(Stranger)

class tst_SingleInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void takeOver_data();
    void takeOver();
    void simultaneousStarts();
    void hostileClients_data();
    void hostileClients();
    void unresponsiveInstance_data();
    void unresponsiveInstance();
    void messageSize_data();
    void messageSize();
    void otherUser_data();
    void otherUser();
    void serverPath_data();
    void serverPath();
    void defaultIdentity_data();
    void defaultIdentity();
    void listenFailureKeepsLock();
    void lockFileStays();
    void directoryDescriptorNotInherited();

private:
    // The names an identity's starts use in the current runtime directory.
    // The peer stays for the test: the server name may go through its descriptor.
    const SingleInstancePeer &names(const QString &id)
    {
        auto &peer = m_names[id];
        if (!peer)
            peer = std::make_unique<SingleInstancePeer>(id, QtSingleApplication::DefaultNamePrefix, nullptr);
        return *peer;
    }
    QString serverName(const QString &id) { return names(id).serverName(); }
    QString socketFile(const QString &id) { return names(id).socketFilePath(); }
    QString lockPath(const QString &id) { return names(id).lockName(); }
    QStringList log() const { return readLines(m_log); }

    std::map<QString, std::unique_ptr<SingleInstancePeer>> m_names;
    std::unique_ptr<QTemporaryDir> m_runtime;
    QString m_id;
    QString m_log;
    bool m_canUnshare = false;
};

void tst_SingleInstance::initTestCase()
{
    QVERIFY2(QFileInfo(Probe).isExecutable(), qPrintable(Probe));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QProcess unshare;
    unshare.start(QStringLiteral("unshare"), {QStringLiteral("--pid"), QStringLiteral("--fork"),
                                              QStringLiteral("--mount-proc"), QStringLiteral("true")});
    m_canUnshare = unshare.waitForFinished(10000) && unshare.exitStatus() == QProcess::NormalExit
            && unshare.exitCode() == 0;
}

void tst_SingleInstance::init()
{
    m_names.clear();
    // Private (0700) like a real runtime directory; the probes inherit it.
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    m_id = QLatin1String("si-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_log = m_runtime->filePath(QStringLiteral("messages.log"));
}

void tst_SingleInstance::takeOver_data()
{
    QTest::addColumn<Stale>("stale");
    QTest::addRow("killed instance") << Stale::Killed;
    QTest::addRow("killed instance whose child still runs") << Stale::ChildLeft;
    QTest::addRow("new start in another pid namespace") << Stale::PidNamespace;
}

void tst_SingleInstance::takeOver()
{
    QFETCH(Stale, stale);
    if (stale == Stale::PidNamespace && !m_canUnshare)
        QSKIP("unshare --pid --fork --mount-proc does not work here");

    Probes children;
    QStringList serveArgs{QStringLiteral("serve"), m_id, m_log};
    if (stale == Stale::ChildLeft)
        serveArgs << QStringLiteral("child");
    QProcess *first = children.probe(serveArgs);
    QVERIFY(children.waitForLine(first, "ready"));
    if (stale == Stale::ChildLeft)
        QVERIFY(startedChild(children, first) > 0);

    ::kill(pid_t(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished(10000));
    // The dead instance left both its lock file and its socket behind.
    QVERIFY(QFileInfo::exists(lockPath(m_id)));
    QVERIFY(QFileInfo::exists(socketFile(m_id)));

    QVERIFY(!lockHeld(lockPath(m_id)));

    QString program = Probe;
    QStringList args{QStringLiteral("serve"), m_id, m_log};
    if (stale == Stale::PidNamespace) {
        // Pids mean nothing across namespaces; the kernel's lock still does.
        args = QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                           QStringLiteral("--kill-child"), Probe}
                + args;
        program = QStringLiteral("unshare");
    }

    QProcess *second = children.start(program, args);
    QVERIFY2(children.waitForLine(second, "ready"), "the next start did not become the instance");
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("after the crash"), QStringLiteral("5000")}),
             0);
    QTRY_COMPARE(log(), QStringList{QStringLiteral("after the crash")});
    QCOMPARE(second->state(), QProcess::Running);
}

void tst_SingleInstance::simultaneousStarts()
{
    constexpr int Starts = 20;
    Probes children;
    QList<QProcess *> starts;
    for (int i = 0; i < Starts; ++i)
        starts << children.probe({QStringLiteral("race"), m_id, m_log, QStringLiteral("start %1").arg(i)});

    const auto running = [&] {
        return std::count_if(starts.cbegin(), starts.cend(),
                             [](QProcess *p) { return p->state() != QProcess::NotRunning; });
    };
    QVERIFY(QTest::qWaitFor([&] { return running() <= 1; }, 90000));
    QCOMPARE(running(), 1);

    QStringList delivered;
    for (int i = 0; i < Starts; ++i) {
        QProcess *start = starts.at(i);
        if (start->state() == QProcess::NotRunning) {
            QCOMPARE(start->exitStatus(), QProcess::NormalExit);
            QCOMPARE(start->exitCode(), 0);
            QVERIFY(!children.output(start).contains("ready"));
            delivered << QStringLiteral("start %1").arg(i);
        } else {
            QVERIFY(children.waitForLine(start, "ready"));
        }
    }

    // A last message through the same instance: it arrives after everything
    // the finished starts had sent, so nothing can still come in twice.
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("last"), QStringLiteral("5000")}), 0);
    QVERIFY(QTest::qWaitFor([&] { return log().contains(QStringLiteral("last")); }, 10000));
    QStringList got = log();
    got.removeOne(QStringLiteral("last"));
    got.sort();
    delivered.sort();
    QCOMPARE(got, delivered);
}

void tst_SingleInstance::hostileClients_data()
{
    QTest::addColumn<QByteArrayList>("clients");
    // The real sender's time-out: shorter than the time the instance gives
    // a silent client, where it must not wait for them to go.
    QTest::addColumn<int>("timeout");

    QByteArray garbage(512, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(garbage.data()), garbage.size() / 4);
    garbage[0] = char(0x5A); // never the magic byte, so it cannot be a frame by chance

    const QByteArrayList all{QByteArray(), garbage, header(0xFFFFFFFFu), header(MaxPayload + 1),
                             header(10) + "abc", header(2) + "\xC0\xAF"};
    QTest::addRow("connects and sends nothing") << QByteArrayList{all.at(0)} << 5000;
    QTest::addRow("random bytes") << QByteArrayList{all.at(1)} << 5000;
    QTest::addRow("4 GiB length") << QByteArrayList{all.at(2)} << 5000;
    QTest::addRow("length one over the limit") << QByteArrayList{all.at(3)} << 5000;
    QTest::addRow("half a frame, then silence") << QByteArrayList{all.at(4)} << 5000;
    QTest::addRow("invalid UTF-8") << QByteArrayList{all.at(5)} << 5000;
    QTest::addRow("all of them at once") << all << 5000;
    // More than the instance serves at once, all held open: the real sender
    // gets in before any of them times out, by pushing the oldest out.
    const int within = SingleInstancePeer::FrameTimeoutMs / 2;
    QTest::addRow("more silent clients than the instance takes")
        << QByteArrayList(SingleInstancePeer::MaxPendingConnections + 8, QByteArray()) << within;
    QTest::addRow("as many half frames as the instance takes")
        << QByteArrayList(SingleInstancePeer::MaxPendingConnections, all.at(4)) << within;
}

void tst_SingleInstance::hostileClients()
{
    QFETCH(QByteArrayList, clients);
    QFETCH(int, timeout);

    Probes children;
    QProcess *instance = children.probe({QStringLiteral("serve"), m_id, m_log});
    QVERIFY(children.waitForLine(instance, "ready"));

    std::vector<QByteArray> answers(clients.size());
    std::vector<std::unique_ptr<QLocalSocket>> sockets;
    for (qsizetype i = 0; i < clients.size(); ++i) {
        auto socket = std::make_unique<QLocalSocket>();
        QLocalSocket *s = socket.get();
        connect(s, &QLocalSocket::readyRead, this, [s, &answers, i] { answers[i] += s->readAll(); });
        s->connectToServer(serverName(m_id));
        QVERIFY(s->waitForConnected(5000));
        s->write(clients.at(i));
        s->flush();
        sockets.push_back(std::move(socket));
    }

    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("real message"), QString::number(timeout)}), 0);
    QTRY_COMPARE(log(), QStringList{QStringLiteral("real message")});

    // The instance hangs up on every one of them, in time, and acknowledges none.
    for (size_t i = 0; i < sockets.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(sockets[i]->state(), QLocalSocket::UnconnectedState, FewSeconds);
        QCOMPARE(answers[i], QByteArray());
    }
    QCOMPARE(log(), QStringList{QStringLiteral("real message")});
    QCOMPARE(instance->state(), QProcess::Running);
}

void tst_SingleInstance::unresponsiveInstance_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("timeout");
    QTest::addRow("instance stopped with SIGSTOP") << true << 2000;
    QTest::addRow("lock held, nobody listening") << false << 1500;
}

void tst_SingleInstance::unresponsiveInstance()
{
    QFETCH(bool, stopped);
    QFETCH(int, timeout);

    Probes children;
    SingleInstancePlatform::InstanceLock heldLock(lockPath(m_id));
    QProcess *instance = nullptr;
    if (stopped) {
        instance = children.probe({QStringLiteral("serve"), m_id, m_log});
        QVERIFY(children.waitForLine(instance, "ready"));
        QCOMPARE(::kill(pid_t(instance->processId()), SIGSTOP), 0);
    } else {
        QCOMPARE(heldLock.take(), SingleInstancePlatform::InstanceLock::State::Taken);
        QVERIFY(lockHeld(lockPath(m_id)));
    }

    QElapsedTimer elapsed;
    elapsed.start();
    const int code = children.run({QStringLiteral("send"), m_id, QStringLiteral("anyone there?"),
                                   QString::number(timeout)},
                                  timeout + 30000);
    const qint64 took = elapsed.elapsed();
    QCOMPARE(code, 1);
    // It waits for its whole time-out, and returns once it is over.
    QVERIFY2(took >= timeout, qPrintable(QString::number(took)));
    QVERIFY2(took < timeout + 3000, qPrintable(QString::number(took)));
    if (!stopped)
        return;

    // Woken up, the instance finds the sender gone and drops its message
    // unread; the next one, queued behind it, is the only one it takes.
    QCOMPARE(::kill(pid_t(instance->processId()), SIGCONT), 0);
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("after"), QStringLiteral("5000")}), 0);
    QTRY_VERIFY(log().contains(QStringLiteral("after")));
    QCOMPARE(log(), QStringList{QStringLiteral("after")});
    QCOMPARE(instance->state(), QProcess::Running);
}

void tst_SingleInstance::messageSize_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<bool>("delivered");

    const int mib = int(MaxPayload);
    QTest::addRow("exactly 1 MiB") << QStringLiteral("x") << mib << true;
    QTest::addRow("1 MiB + 1 byte") << QStringLiteral("x") << mib + 1 << false;
    QTest::addRow("1 MiB of two-byte characters") << QStringLiteral("\u00e9") << mib / 2 << true;
    QTest::addRow("one two-byte character over") << QStringLiteral("\u00e9") << mib / 2 + 1 << false;
}

void tst_SingleInstance::messageSize()
{
    QFETCH(QString, unit);
    QFETCH(int, repeat);
    QFETCH(bool, delivered);

    Probes children;
    QProcess *instance = children.probe({QStringLiteral("serve"), m_id, m_log});
    QVERIFY(children.waitForLine(instance, "ready"));
    const QStringList send{QStringLiteral("send"), m_id, unit, QStringLiteral("10000"), QString::number(repeat)};

    QCOMPARE(children.run(send), delivered ? 0 : 1);
    // A refused message leaves the instance as it was.
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("after"), QStringLiteral("5000")}), 0);
    QStringList expected{QStringLiteral("after")};
    if (delivered)
        expected.prepend(unit.repeated(repeat));
    QVERIFY(QTest::qWaitFor([&] { return log().contains(QStringLiteral("after")); }, 10000));
    const QStringList got = log();
    QVERIFY2(got == expected, qPrintable(QStringLiteral("%1 lines, first %2 characters")
                                                 .arg(got.size())
                                                 .arg(got.value(0).size())));
    if (delivered)
        return;

    // The sender refuses it itself: a listener that takes anything gets not a byte.
    instance->kill();
    QVERIFY(instance->waitForFinished(5000));
    SingleInstancePlatform::InstanceLock held(lockPath(m_id));
    QCOMPARE(held.take(), SingleInstancePlatform::InstanceLock::State::Taken);
    const QString listenerLog = m_log + QLatin1String(".listener");
    QProcess *listener = children.probe({QStringLiteral("listen"), socketFile(m_id), listenerLog});
    QVERIFY(children.waitForLine(listener, "ready"));
    QCOMPARE(children.run(send), 1);
    QCOMPARE(receivedBy(serverName(m_id), listenerLog), QStringList());
}

void tst_SingleInstance::otherUser_data()
{
    QTest::addColumn<Stranger>("stranger");
    QTest::addColumn<int>("runtimeLength");

    const std::pair<const char *, Stranger> strangers[] = {
        {"in the private runtime directory", Stranger::PrivateDirectory},
        {"directory opened, the socket itself user-only", Stranger::PrivateSocket},
        {"directory and socket opened, the instance checks the peer", Stranger::OpenedSocket},
        {"another user's server at our socket name", Stranger::ForeignServer},
    };
    // 200 bytes: the socket is reached through a descriptor of the directory,
    // by the stranger as well, so that way must be as closed as the plain path.
    for (const int length : {0, 200}) {
        for (const auto &[name, stranger] : strangers) {
            if (length == 0)
                QTest::addRow("%s", name) << stranger << length;
            else
                QTest::addRow("%s, runtime directory of %d bytes", name, length) << stranger << length;
        }
    }
}

void tst_SingleInstance::otherUser()
{
    QFETCH(Stranger, stranger);
    QFETCH(int, runtimeLength);
    if (::geteuid() != 0)
        QSKIP("needs root to run a process as another user");

    QString runtime = m_runtime->path();
    const auto restore = qScopeGuard([&] {
        setMode(runtime, 0700);
        setMode(m_runtime->path(), 0700);
    });
    if (runtimeLength > 0) {
        runtime = useRuntimeDirectory(m_runtime->path(), runtimeLength);
        QVERIFY(!runtime.isEmpty());
        QVERIFY(setMode(m_runtime->path(), 0711)); // only a way through to it
    }
    Probes children;
    const QString server = serverName(m_id);
    const QString file = socketFile(m_id);
    QCOMPARE(QFileInfo(file).path(), runtime);

    if (stranger == Stranger::ForeignServer) {
        // Our lock is held, so a start believes an instance runs; the socket
        // at our name belongs to somebody else and acknowledges anything.
        SingleInstancePlatform::InstanceLock held(lockPath(m_id));
        QCOMPARE(held.take(), SingleInstancePlatform::InstanceLock::State::Taken);
        QTemporaryDir shared;
        QVERIFY(setMode(shared.path(), 0777));
        const QString foreignLog = shared.filePath(QStringLiteral("foreign.log"));
        QVERIFY(setMode(runtime, 0777));
        QProcess *foreign = children.probeAsNobody({QStringLiteral("listen"), file, foreignLog});
        QVERIFY(children.waitForLine(foreign, "ready"));
        QVERIFY(setMode(runtime, 0700)); // a private runtime directory again, or Qt would not use it

        QLocalSocket check;
        check.connectToServer(server);
        QVERIFY(check.waitForConnected(5000));
        QTRY_COMPARE(check.bytesAvailable(), qint64(acknowledgement().size()));
        QCOMPARE(check.readAll(), acknowledgement());

        QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("secret"), QStringLiteral("2000")}), 1);
        QCOMPARE(receivedBy(server, foreignLog), QStringList());
        return;
    }

    QProcess *instance = children.probe({QStringLiteral("serve"), m_id, m_log});
    QVERIFY(children.waitForLine(instance, "ready"));
    if (stranger != Stranger::PrivateDirectory)
        QVERIFY(setMode(runtime, 0777));
    if (stranger == Stranger::OpenedSocket)
        QVERIFY(setMode(file, 0777));
    const int code = Children::finish(children.probeAsNobody(
            {QStringLiteral("connect"), file, QStringLiteral("from nobody"), QStringLiteral("3000")}));
    // 2: could not even connect; 1: connected, and was hung up on unanswered.
    QCOMPARE(code, stranger == Stranger::OpenedSocket ? 1 : 2);
    QVERIFY(setMode(runtime, 0700));

    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("from us"), QStringLiteral("5000")}), 0);
    QTRY_COMPARE(log(), QStringList{QStringLiteral("from us")});
}

void tst_SingleInstance::serverPath_data()
{
    QTest::addColumn<int>("runtimeLength");

    QTest::addRow("short runtime directory") << 0;
    QTest::addRow("runtime directory of 60 bytes") << 60;
    // The longest that still leaves room for 64 bits of the identity hash.
    QTest::addRow("runtime directory of 85 bytes") << 85;
    // Past that the socket is reached through a descriptor of the directory.
    QTest::addRow("runtime directory of 86 bytes") << 86;
    QTest::addRow("runtime directory of 120 bytes") << 120;
    QTest::addRow("runtime directory of 200 bytes") << 200;
}

void tst_SingleInstance::serverPath()
{
    QFETCH(int, runtimeLength);

    QString runtime = m_runtime->path();
    if (runtimeLength > 0) {
        runtime = useRuntimeDirectory(m_runtime->path(), runtimeLength);
        QVERIFY(!runtime.isEmpty());
    }

    // Two executables deep in the same long tree, told apart only at the end.
    const QString tree = QStringLiteral("/opt/") + QStringLiteral("a-rather-long-folder-name/").repeated(20);
    const QStringList ids{tree + QStringLiteral("one/KivvleHelper"), tree + QStringLiteral("two/KivvleHelper")};
    QCOMPARE_NE(socketFile(ids.at(0)), socketFile(ids.at(1)));
    QCOMPARE_NE(lockPath(ids.at(0)), lockPath(ids.at(1)));

    Probes children;
    QList<QProcess *> instances;
    for (int i = 0; i < ids.size(); ++i) {
        const QString name = serverName(ids.at(i));
        QVERIFY2(QFile::encodeName(name).size() <= MaxSocketPath, qPrintable(name));
        QCOMPARE(QFileInfo(socketFile(ids.at(i))).path(), runtime);
        // Both become instances: they do not see each other.
        QProcess *instance = children.probe({QStringLiteral("serve"), ids.at(i), m_log + QString::number(i)});
        QVERIFY(children.waitForLine(instance, "ready"));
        QVERIFY(QFileInfo::exists(socketFile(ids.at(i))));
        instances << instance;
    }
    for (int i = 0; i < ids.size(); ++i) {
        // Each is the only one of its identity: a later start finds it.
        QCOMPARE(children.run({QStringLiteral("serve"), ids.at(i), m_log + QLatin1String(".later")}), 3);
        const QString message = QStringLiteral("to %1").arg(i);
        QCOMPARE(children.run({QStringLiteral("send"), ids.at(i), message, QStringLiteral("5000")}), 0);
        QTRY_COMPARE(readLines(m_log + QString::number(i)), QStringList{message});
        // And it is the one that ends when told to.
        QCOMPARE(children.run({QStringLiteral("send"), ids.at(i), QStringLiteral("quit"), QStringLiteral("5000")}), 0);
        QCOMPARE(Children::finish(instances.at(i)), 0);
        QVERIFY(!QFileInfo::exists(socketFile(ids.at(i))));
    }
}

void tst_SingleInstance::directoryDescriptorNotInherited()
{
    // At this length the instance holds a descriptor of the runtime directory.
    const QString runtime = useRuntimeDirectory(m_runtime->path(), 200);
    QVERIFY(!runtime.isEmpty());

    Probes children;
    QProcess *instance = children.probe({QStringLiteral("serve"), m_id, m_log, QStringLiteral("child")});
    QVERIFY(children.waitForLine(instance, "ready"));
    const qint64 child = startedChild(children, instance);
    QVERIFY(child > 0);
    QVERIFY(descriptorsOf(instance->processId()).contains(runtime));
    // A program the instance starts (the main application) outlives it and
    // must not keep the directory open.
    const QStringList childHas = descriptorsOf(child);
    QVERIFY(!childHas.isEmpty()); // still running, with its standard channels
    QVERIFY2(!childHas.contains(runtime), qPrintable(childHas.join(u' ')));
}

void tst_SingleInstance::defaultIdentity_data()
{
    QTest::addColumn<bool>("copy");
    QTest::addColumn<int>("exitCode");
    QTest::addRow("through a symbolic link to the same program") << false << 0;
    QTest::addRow("a copy of the program at another path") << true << 2;
}

void tst_SingleInstance::defaultIdentity()
{
    QFETCH(bool, copy);
    QFETCH(int, exitCode);

    const QString other = m_runtime->filePath(QStringLiteral("si_probe"));
    QVERIFY(copy ? QFile::copy(Probe, other) : QFile::link(Probe, other));
    QVERIFY(QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    Probes children;
    const QString defaultId = QStringLiteral("-");
    QProcess *instance = children.probe({QStringLiteral("serve"), defaultId, m_log});
    QVERIFY(children.waitForLine(instance, "ready"));
    QCOMPARE(Children::finish(children.start(
                     other, {QStringLiteral("send"), defaultId, QStringLiteral("hello"), QStringLiteral("3000")})),
             exitCode);
    if (exitCode == 0)
        QTRY_COMPARE(log(), QStringList{QStringLiteral("hello")});
    else
        QCOMPARE(log(), QStringList());
}

void tst_SingleInstance::listenFailureKeepsLock()
{
    // A directory where the socket belongs: the lock holder cannot listen.
    const QString server = socketFile(m_id);
    QVERIFY(QDir().mkpath(server + QLatin1String("/in-the-way")));

    Probes children;
    QProcess *instance = children.probe({QStringLiteral("serve"), m_id, m_log}, true);
    QVERIFY(children.waitForLine(instance, "ready"));
    QVERIFY(QTest::qWaitFor([&] { return instance->readAllStandardError().contains("cannot listen"); }, 10000));

    // It stays the instance: later starts find it, cannot deliver, and do not
    // become a second instance.
    QCOMPARE(children.run({QStringLiteral("serve"), m_id, m_log + QLatin1String(".second")}, 10000), 3);
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("lost"), QStringLiteral("1500")}), 1);
    QVERIFY(lockHeld(lockPath(m_id)));

    // Once the name clears it listens after all, by itself.
    QVERIFY(QDir(server).removeRecursively());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(server).exists(); }, 10000));
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("hello"), QStringLiteral("5000")}), 0);
    QTRY_COMPARE(log(), QStringList{QStringLiteral("hello")});
    QCOMPARE(instance->state(), QProcess::Running);
}

void tst_SingleInstance::lockFileStays()
{
    const QString lock = lockPath(m_id);
    Probes children;
    QProcess *first = children.probe({QStringLiteral("serve"), m_id, m_log});
    QVERIFY(children.waitForLine(first, "ready"));
    struct stat before{};
    QCOMPARE(::stat(QFile::encodeName(lock).constData(), &before), 0);
    QCOMPARE(before.st_mode & 07777, mode_t(0600));
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("quit"), QStringLiteral("5000")}), 0);
    QCOMPARE(Children::finish(first), 0);

    // The one file stays, unlocked: nothing is removed that a newcomer might
    // have locked meanwhile. The socket went with its instance.
    QVERIFY(!lockHeld(lock));
    QVERIFY(!QFileInfo::exists(socketFile(m_id)));
    QProcess *successor = children.probe({QStringLiteral("serve"), m_id, m_log + QLatin1String(".successor")});
    QVERIFY(children.waitForLine(successor, "ready"));
    struct stat after{};
    QCOMPARE(::stat(QFile::encodeName(lock).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);

    // A third start finds the successor running; it does not become one more instance.
    QCOMPARE(children.run({QStringLiteral("serve"), m_id, m_log + QLatin1String(".third")}, 10000), 3);
    QCOMPARE(children.run({QStringLiteral("send"), m_id, QStringLiteral("hello"), QStringLiteral("5000")}), 0);
    QTRY_COMPARE(readLines(m_log + QLatin1String(".successor")), QStringList{QStringLiteral("hello")});
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
