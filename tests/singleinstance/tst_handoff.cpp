// The hand-off between starts of the real program: exit codes and what the
// running instance does with the message. Each test has its own runtime
// directory, so its instance is its own.

#include "childprocesses.h"
#include "runtimedirectory.h"
#include "singleinstance_p.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Helper = QStringLiteral(KIVVLE_HELPER_BIN);
constexpr int HandOffTimeoutMs = 5000;

class Helpers : public Children
{
public:
    QProcess *helper(const QStringList &args = {}) { return start(Helper, args); }
    int run(const QStringList &args, int timeout = 30000) { return finish(helper(args), timeout); }
};

} // namespace

class tst_HandOff : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void secondStart_data();
    void secondStart();
    void frozenInstance_data();
    void frozenInstance();
    void floodOfIdleConnections();
    void quitWithoutInstance_data();
    void quitWithoutInstance();
    void longRuntimeDirectory_data();
    void longRuntimeDirectory();
    void blockedSocketName();
    void noPrivateRuntimeDirectory_data();
    void noPrivateRuntimeDirectory();
    void quitDuringStart();
    void quitsRacingAStart();
    void quitReturnsOnceTheInstanceEnded();

private:
    bool lockHeld() const
    {
        return SingleInstancePlatform::InstanceLock(m_peer->lockName()).probe()
                == SingleInstancePlatform::InstanceLock::State::HeldElsewhere;
    }
    // QProcess stays Starting until its event loop sees the exec; a test
    // process kept off the CPU past the child's whole start-up would find
    // the socket or lock there while the child still counts as Starting, not
    // Running. Settled first, the state checked after the wait is the
    // child's own: running, or ended.
    static void settleStart(QProcess *process)
    {
        if (process->state() == QProcess::Starting)
            process->waitForStarted(15000);
    }
    // The program holds the lock: it is the instance, listening or not.
    bool waitForLock(QProcess *process)
    {
        settleStart(process);
        return QTest::qWaitFor([&] { return lockHeld() || process->state() == QProcess::NotRunning; }, 15000)
               && process->state() == QProcess::Running;
    }
    // The instance of the program listens once its socket is there.
    bool waitForInstance(QProcess *process)
    {
        settleStart(process);
        return QTest::qWaitFor([&] {
            return QFileInfo::exists(m_peer->socketFilePath()) || process->state() == QProcess::NotRunning;
        }, 15000) && process->state() == QProcess::Running;
    }
    void makePeer()
    {
        // The program's own identity and names: its canonical path, as every
        // start of it computes, and its own prefix.
        m_peer = std::make_unique<SingleInstancePeer>(
                SingleInstancePlatform::normalisedExecutablePath(QFileInfo(Helper).canonicalFilePath()),
                QStringLiteral("kvh-"), nullptr);
    }

    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<SingleInstancePeer> m_peer; // names only; never asked to decide
};

void tst_HandOff::initTestCase()
{
    QVERIFY2(QFileInfo(Helper).isExecutable(), qPrintable(Helper));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

void tst_HandOff::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    makePeer();
}

void tst_HandOff::secondStart_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("firstQuits");

    QTest::addRow("no arguments: wake up!") << QStringList() << false;
    QTest::addRow("-w 0") << QStringList{QStringLiteral("-w"), QStringLiteral("0")} << false;
    QTest::addRow("-w 1") << QStringList{QStringLiteral("-w"), QStringLiteral("1")} << false;
    QTest::addRow("unknown words") << QStringList{QStringLiteral("hello"), QStringLiteral("there")} << false;
    QTest::addRow("-q") << QStringList{QStringLiteral("-q")} << true;
    // Its object skipped its set-up, yet it still hands over; "-q now" is no quit.
    QTest::addRow("-q with more arguments") << QStringList{QStringLiteral("-q"), QStringLiteral("now")} << false;
}

void tst_HandOff::secondStart()
{
    QFETCH(QStringList, args);
    QFETCH(bool, firstQuits);

    Helpers helpers;
    QProcess *first = helpers.helper();
    QVERIFY2(waitForInstance(first), qPrintable(helpers.describe(first)));

    QCOMPARE(helpers.run(args), 0);
    if (!firstQuits) {
        // Still the instance: a later start is acknowledged by it, not made the instance.
        QCOMPARE(helpers.run({}), 0);
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    }
    QCOMPARE(Children::finish(first, 10000), 0);
}

void tst_HandOff::frozenInstance_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addRow("-q") << QStringList{QStringLiteral("-q")};
    QTest::addRow("-w 1") << QStringList{QStringLiteral("-w"), QStringLiteral("1")};
    QTest::addRow("-w 0") << QStringList{QStringLiteral("-w"), QStringLiteral("0")};
}

void tst_HandOff::frozenInstance()
{
    QFETCH(QStringList, args);

    Helpers helpers;
    QProcess *first = helpers.helper();
    QVERIFY2(waitForInstance(first), qPrintable(helpers.describe(first)));
    const pid_t instance = pid_t(first->processId());
    QCOMPARE(::kill(instance, SIGSTOP), 0);
    auto resume = qScopeGuard([&] { ::kill(instance, SIGCONT); });

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(helpers.run(args), 1);
    const qint64 took = elapsed.elapsed();
    // It gives the instance the whole time-out, and no more than that.
    QVERIFY2(took >= HandOffTimeoutMs, qPrintable(QString::number(took)));
    QVERIFY2(took < HandOffTimeoutMs + 3000, qPrintable(QString::number(took)));

    // Exit code 1 means the instance did nothing: woken up, it finds the
    // message's sender gone and drops it. Later messages queue behind it,
    // so once they are acknowledged, a "-q" taken would have ended it.
    resume.dismiss();
    QCOMPARE(::kill(instance, SIGCONT), 0);
    QCOMPARE(helpers.run({}), 0);
    QCOMPARE(helpers.run({QStringLiteral("hello")}), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(lockHeld());
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QCOMPARE(Children::finish(first, 10000), 0);
}

namespace {
int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::System | QDir::NoDotAndDotDot).size();
}
} // namespace

void tst_HandOff::floodOfIdleConnections()
{
    constexpr int HandOffs = 10;
    // More than the instance serves at once, so every one of its slots is taken.
    constexpr int Holders = 2 * SingleInstancePeer::MaxPendingConnections;

    Helpers helpers;
    QProcess *first = helpers.helper();
    QVERIFY2(waitForInstance(first), qPrintable(helpers.describe(first)));
    const int idleDescriptors = openDescriptors(first->processId());
    QProcess *flood = helpers.start(QStringLiteral(SI_PROBE_BIN),
                                    {QStringLiteral("flood"), m_peer->socketFilePath(), QString::number(Holders)});
    QVERIFY(helpers.waitForLine(flood, "flooding"));

    QList<qint64> times;
    int mostDescriptors = 0;
    for (int i = 0; i < HandOffs; ++i) {
        const QStringList args = i % 2 == 0 ? QStringList{QStringLiteral("-w"), QStringLiteral("1")}
                                            : QStringList{QStringLiteral("-w"), QStringLiteral("0")};
        QElapsedTimer elapsed;
        elapsed.start();
        QProcess *start = helpers.helper(args);
        // Bounded by the descriptors the instance holds while it serves.
        while (start->state() != QProcess::NotRunning) {
            mostDescriptors = qMax(mostDescriptors, openDescriptors(first->processId()));
            start->waitForFinished(50);
        }
        QCOMPARE(Children::finish(start), 0);
        times << elapsed.elapsed();
        QCOMPARE(flood->state(), QProcess::Running);
    }
    // Its last figures, read once it has ended.
    flood->kill();
    QVERIFY(flood->waitForFinished(5000));
    const QByteArrayList lines = helpers.output(flood).split('\n');
    QByteArray opened = "opened 0";
    for (const QByteArray &line : lines) {
        if (line.startsWith("opened "))
            opened = line;
    }
    QStringList shown;
    for (const qint64 t : times)
        shown << QString::number(t);
    // Figures to read, not bounds: each time includes the program's own start.
    qInfo("hand-offs during the flood took %s ms; the flood: %s connections; the instance's descriptors: %d idle, "
          "at most %d",
          qPrintable(shown.join(QStringLiteral(", "))), opened.constData(), idleDescriptors, mostDescriptors);
    QVERIFY2(mostDescriptors <= idleDescriptors + SingleInstancePeer::MaxPendingConnections + 8,
             qPrintable(QString::number(mostDescriptors)));

    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QCOMPARE(Children::finish(first, 10000), 0);
}

void tst_HandOff::quitWithoutInstance_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addRow("-q alone") << QStringList{QStringLiteral("-q")};
    QTest::addRow("-q with more arguments") << QStringList{QStringLiteral("-q"), QStringLiteral("-w"), QStringLiteral("1")};
}

void tst_HandOff::quitWithoutInstance()
{
    QFETCH(QStringList, args);

    Helpers helpers;
    QCOMPARE(helpers.run(args, 10000), 0);
    // It leaves no lock holder behind: the next start becomes the instance.
    QVERIFY(!lockHeld());
    QProcess *next = helpers.helper();
    QVERIFY2(waitForInstance(next), qPrintable(helpers.describe(next)));
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QCOMPARE(Children::finish(next, 10000), 0);
}

void tst_HandOff::longRuntimeDirectory_data()
{
    QTest::addColumn<int>("length");
    // 85 bytes is the longest whose socket path fits a socket address.
    QTest::addRow("86 bytes") << 86;
    QTest::addRow("120 bytes") << 120;
    QTest::addRow("200 bytes") << 200;
}

void tst_HandOff::longRuntimeDirectory()
{
    QFETCH(int, length);
    const QString runtime = useRuntimeDirectory(m_runtime->path(), length);
    QVERIFY(!runtime.isEmpty());
    makePeer();
    const QString socket = m_peer->socketFilePath();
    QCOMPARE(QFileInfo(socket).path(), runtime);

    Helpers helpers;
    QProcess *first = helpers.helper();
    QVERIFY2(waitForInstance(first), qPrintable(helpers.describe(first)));
    // The socket is in the runtime directory as always, and only ours.
    struct stat info{};
    QCOMPARE(::lstat(QFile::encodeName(socket).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    QCOMPARE(info.st_mode & 07777, mode_t(0700));

    // Later starts hand over and end; none runs a tray of its own.
    constexpr int Bound = 15000;
    QCOMPARE(helpers.run({}, Bound), 0);
    QCOMPARE(helpers.run({QStringLiteral("-w"), QStringLiteral("1")}, Bound), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(helpers.run({QStringLiteral("-q")}, Bound), 0);
    QCOMPARE(Children::finish(first, 10000), 0);
    // It took its socket and lock along, so the next start is the instance again.
    QVERIFY(!QFileInfo::exists(socket));
    QVERIFY(!lockHeld());
    QProcess *next = helpers.helper();
    QVERIFY2(waitForInstance(next), qPrintable(helpers.describe(next)));
    QCOMPARE(helpers.run({QStringLiteral("-q")}, Bound), 0);
    QCOMPARE(Children::finish(next, 10000), 0);
}

void tst_HandOff::blockedSocketName()
{
    // A directory left where the socket belongs: the instance cannot listen.
    const QString socket = m_peer->socketFilePath();
    QVERIFY(QDir().mkpath(socket + QLatin1String("/in-the-way")));

    Helpers helpers;
    QProcess *first = helpers.helper();
    QVERIFY2(waitForLock(first), qPrintable(helpers.describe(first)));

    // It is the instance all the same: a later start does not run a second
    // tray but fails to deliver, after its whole time-out.
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(helpers.run({QStringLiteral("-w"), QStringLiteral("1")}), 1);
    QVERIFY2(elapsed.elapsed() >= HandOffTimeoutMs, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(helpers.run({}), 1);
    // "-q" finds it too, and cannot reach it.
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 1);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(lockHeld());

    // The name clears: the instance listens by itself and is reached.
    QVERIFY(QDir(socket).removeRecursively());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(socket).exists(); }, 15000));
    QCOMPARE(helpers.run({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QCOMPARE(Children::finish(first, 10000), 0);
}

namespace {
enum class Fallback { OtherUsers, OpenToOthers, OtherUsersBoth, Missing };

bool changeOwner(const QString &path, uid_t uid)
{
    return ::chown(QFile::encodeName(path).constData(), uid, gid_t(65534)) == 0;
}
} // namespace
Q_DECLARE_METATYPE(Fallback)

void tst_HandOff::noPrivateRuntimeDirectory_data()
{
    QTest::addColumn<Fallback>("fallback");
    QTest::addRow("XDG_RUNTIME_DIR unset, the fallback another user's") << Fallback::OtherUsers;
    QTest::addRow("XDG_RUNTIME_DIR unset, the fallback ours but open to others") << Fallback::OpenToOthers;
    QTest::addRow("XDG_RUNTIME_DIR and the fallback another user's") << Fallback::OtherUsersBoth;
    QTest::addRow("XDG_RUNTIME_DIR unset, no fallback yet: made private") << Fallback::Missing;
}

void tst_HandOff::noPrivateRuntimeDirectory()
{
    QFETCH(Fallback, fallback);
    if (::geteuid() != 0 && fallback != Fallback::Missing)
        QSKIP("needs root to give a directory to another user");

    // A temporary folder of the test's own stands for /tmp.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 01777) == 0);
    const passwd *me = ::getpwuid(::geteuid());
    QVERIFY(me);
    const QString place = tmp.path() + QLatin1String("/runtime-") + QFile::decodeName(me->pw_name);
    const QString otherUsers = tmp.path() + QLatin1String("/someone-else");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        if (oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", oldTmp);
    });
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    qunsetenv("XDG_RUNTIME_DIR");

    switch (fallback) {
    case Fallback::OtherUsersBoth:
        QVERIFY(QDir().mkdir(otherUsers));
        QVERIFY(::chmod(QFile::encodeName(otherUsers).constData(), 0700) == 0);
        QVERIFY(changeOwner(otherUsers, 65534));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(otherUsers));
        Q_FALLTHROUGH();
    case Fallback::OtherUsers:
        QVERIFY(QDir().mkdir(place));
        QVERIFY(::chmod(QFile::encodeName(place).constData(), 0700) == 0);
        QVERIFY(changeOwner(place, 65534));
        break;
    case Fallback::OpenToOthers:
        QVERIFY(QDir().mkdir(place));
        QVERIFY(::chmod(QFile::encodeName(place).constData(), 0755) == 0);
        break;
    case Fallback::Missing:
        break;
    }
    const QStringList before = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);

    Helpers helpers;
    if (fallback == Fallback::Missing) {
        QProcess *first = helpers.helper();
        QVERIFY(QTest::qWaitFor([&] {
            return QDir(place).entryList(QDir::System | QDir::NoDotAndDotDot).size() >= 1
                   || first->state() == QProcess::NotRunning;
        }, 15000));
        struct stat info{};
        QCOMPARE(::lstat(QFile::encodeName(place).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QCOMPARE(helpers.run({QStringLiteral("-w"), QStringLiteral("1")}), 0);
        QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
        QCOMPARE(Children::finish(first, 10000), 0);
        return;
    }

    // Every start says so once and ends with 1: no tray, nothing handed to
    // anybody, and nothing left anywhere in the shared folder.
    const QString reason = QStringLiteral("KivvleHelper: no private runtime directory: XDG_RUNTIME_DIR is not set or "
                                          "not private, and %1 is not a directory of this user with mode 0700\n")
                                   .arg(place);
    for (const QStringList &args : {QStringList(), QStringList{QStringLiteral("-q")},
                                    QStringList{QStringLiteral("-w"), QStringLiteral("1")}}) {
        QProcess *start = helpers.start(Helper, args, true);
        QCOMPARE(Children::finish(start, 15000), 1);
        QCOMPARE(QString::fromLocal8Bit(start->readAllStandardError()), reason);
    }
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QCOMPARE(QDir(place).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

namespace {
// The flock locks the kernel lists for a file: "READ" or "WRITE" per holder.
QStringList flocksOn(const QString &path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    const QByteArray inode = ':' + QByteArray::number(qulonglong(info.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return {};
    QStringList found;
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF"
        if (fields.size() >= 6 && fields.at(1) == "FLOCK" && fields.at(5).endsWith(inode))
            found << QString::fromLatin1(fields.at(3));
    }
    return found;
}
} // namespace

void tst_HandOff::quitDuringStart()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("needs strace to hold a lone -q at the moment it looks for an instance");

    Helpers helpers;
    // A first run leaves the lock file, which a -q looks at.
    QProcess *earlier = helpers.helper();
    QVERIFY2(waitForInstance(earlier), qPrintable(helpers.describe(earlier)));
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QCOMPARE(Children::finish(earlier, 10000), 0);
    const QString lock = m_peer->lockName();
    QVERIFY(QFileInfo::exists(lock));

    // A lone -q that stays two seconds inside its look at the lock.
    QProcess *quit = helpers.start(
            strace, {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-P"), lock,
                     QStringLiteral("-e"), QStringLiteral("trace=flock"), QStringLiteral("-e"),
                     QStringLiteral("inject=flock:delay_exit=2000000"), Helper, QStringLiteral("-q")});
    QVERIFY(QTest::qWaitFor([&] { return flocksOn(lock) == QStringList{QStringLiteral("READ")}; }, 15000));

    // A start at that moment becomes the instance, and stays it.
    QProcess *start = helpers.helper();
    QVERIFY2(waitForInstance(start), qPrintable(helpers.describe(start)));
    QCOMPARE(Children::finish(quit, 15000), 0);
    QCOMPARE(flocksOn(lock), QStringList{QStringLiteral("WRITE")});
    QCOMPARE(helpers.run({}), 0);
    QCOMPARE(start->state(), QProcess::Running);
    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QCOMPARE(Children::finish(start, 10000), 0);
}

void tst_HandOff::quitsRacingAStart()
{
    constexpr int Rounds = 8;
    constexpr int Quits = 12;
    int stillRunning = 0;
    int quitLater = 0;
    for (int round = 0; round < Rounds; ++round) {
        Helpers helpers;
        // Lone "-q"s spread over the start's own start-up, closer together
        // in early rounds: some look before it decides, some while it does,
        // some after (and end it).
        QProcess *start = helpers.helper();
        QList<QProcess *> quits;
        for (int i = 0; i < Quits; ++i) {
            quits << helpers.helper({QStringLiteral("-q")});
            QTest::qWait(40 + 30 * round);
        }
        for (QProcess *quit : quits)
            QVERIFY(Children::finish(quit, 30000) >= 0);
        QVERIFY(start->waitForStarted(10000) || start->state() == QProcess::NotRunning);
        // An instance that a "-q" reached ends in a moment.
        start->waitForFinished(3000);

        // Only the start may ever be the instance: a "-q" never is. So the
        // start either runs as the instance now, or became it and was ended
        // (0) by a "-q" that came after. It never fails to deliver to a "-q"
        // that held the lock (1).
        const QString where = QStringLiteral("round %1").arg(round);
        if (start->state() == QProcess::Running) {
            QVERIFY2(waitForInstance(start), qPrintable(where + QStringLiteral(": ") + helpers.describe(start)));
            QCOMPARE(helpers.run({}), 0);
            QCOMPARE(start->state(), QProcess::Running);
            QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
            ++stillRunning;
        } else {
            ++quitLater;
        }
        QVERIFY2(Children::finish(start, 10000) == 0, qPrintable(where));
        QVERIFY(!lockHeld());
    }
    qInfo("%d rounds: the start ran on in %d, was ended by a later -q in %d", Rounds, stillRunning, quitLater);
}

namespace {
// Whether a process has ended: gone, or a zombie its parent has not reaped yet.
bool processEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // "pid (comm) S ...": the state follows the last parenthesis.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

qint64 onlyChild(qint64 pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> ids = children.readAll().simplified().split(' ');
    return ids.size() == 1 ? ids.first().toLongLong() : 0;
}
} // namespace

void tst_HandOff::quitReturnsOnceTheInstanceEnded()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("needs strace to make the instance slow to end");

    // An instance that takes a second and a half over its very end, after it
    // has let go of its lock and socket: a "-q" that answered before then
    // would let an uninstaller go on while the program still runs.
    Helpers helpers;
    QProcess *instance = helpers.start(
            strace, {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                     QStringLiteral("trace=exit_group"), QStringLiteral("-e"),
                     QStringLiteral("inject=exit_group:delay_enter=1500000"), Helper});
    QVERIFY2(waitForInstance(instance), qPrintable(helpers.describe(instance)));
    const qint64 program = onlyChild(instance->processId());
    QVERIFY(program > 0);

    QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    QVERIFY2(processEnded(program), "the -q returned while the instance still ran");
    QCOMPARE(Children::finish(instance, 10000), 0);
}

QTEST_GUILESS_MAIN(tst_HandOff)
#include "tst_handoff.moc"
