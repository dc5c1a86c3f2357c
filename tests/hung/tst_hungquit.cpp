// Quit while network shares hang, on the real program and a real tray: FUSE
// shares of the test's own, listed as sshfs shares, whose calls block. The
// program must be done while the shares still hang, so nothing in its end
// waits for them; the quitting start must see that end and not wait for the
// shares either; and the next start must become the instance. How long the
// quit takes is a figure of bench/stall.sh, not a bound here.
#include "fuseshare.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

namespace {
enum class QuitBy {
    Start,        // a start with "-q", the real program
    Menu,         // "Quit" in the tray menu
    EndlessStart, // what a "-q" start does, with a wait that never runs out
    Terminate,    // the session ends: SIGTERM, as a session manager or systemd sends it
    HangUp,       // SIGHUP, as a terminal's end or a logout sends it
    Interrupt,    // SIGINT (Ctrl+C)
    DisplayGone,  // the X server the icon is on ends
};

int signalOf(QuitBy quitBy)
{
    switch (quitBy) {
    case QuitBy::Terminate:
        return SIGTERM;
    case QuitBy::HangUp:
        return SIGHUP;
    case QuitBy::Interrupt:
        return SIGINT;
    default:
        return 0;
    }
}

const char *nameOf(QuitBy quitBy)
{
    switch (quitBy) {
    case QuitBy::Start:
        return "-q";
    case QuitBy::Menu:
        return "menu Quit";
    case QuitBy::EndlessStart:
        return "-q waiting without end";
    case QuitBy::Terminate:
        return "SIGTERM";
    case QuitBy::HangUp:
        return "SIGHUP";
    case QuitBy::Interrupt:
        return "SIGINT";
    case QuitBy::DisplayGone:
        return "the X server's end";
    }
    return "?";
}
// What the threads of a process are doing: the main thread's state, and how
// many others are left (threads stuck in a share's file system stay until the
// call returns, and keep the process from being reaped).
struct Threads
{
    char main = 0; // 0 once the whole process is gone
    int others = 0;
    int stuck = 0; // in uninterruptible sleep, as in a FUSE call
    // Descriptors beyond the standard three that the threads left keep open
    // (the instance's lock and socket, its X and bus connections).
    int descriptors = 0;
};

char stateOf(const QString &statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() ? text.at(close + 2) : 0;
}

Threads threadsOf(qint64 pid)
{
    Threads threads;
    const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
    threads.main = stateOf(QStringLiteral("%1/%2/stat").arg(dir).arg(pid));
    const QStringList tasks = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        if (task == QString::number(pid))
            continue;
        ++threads.others;
        if (stateOf(dir + u'/' + task + QStringLiteral("/stat")) == 'D')
            ++threads.stuck;
        const QStringList fds = QDir(dir + u'/' + task + QStringLiteral("/fd"))
                                        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds)
            threads.descriptors += fd.toInt() > 2 ? 1 : 0;
    }
    return threads;
}

// The process has done all it does: gone, or its main thread has ended and
// only threads stuck in a share are left of it.
bool isDone(qint64 pid)
{
    const Threads threads = threadsOf(pid);
    return threads.main == 0 || (threads.main == 'Z' && threads.stuck == threads.others);
}
} // namespace

Q_DECLARE_METATYPE(QuitBy)

class TestHungQuit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void quit_data();
    void quit();

private:
    // Opens the menu with a real click and picks the entry up entries from
    // the bottom with the keys; with waitForLaunch, returns the arguments the
    // main application was then started with.
    QStringList openMenuAndPick(HelperProcess &helper, int up, bool waitForLaunch);

    VirtualDesktop m_desktop;
    QTemporaryDir m_dir;
    QString m_program;
    QString m_records;
    int m_row = 0;
};

void TestHungQuit::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("mounting the test's shares needs root");
    if (!QFile::exists(QStringLiteral("/dev/fuse")))
        QSKIP("no /dev/fuse on this machine");
    QVERIFY(m_dir.isValid());
    const QString error = m_desktop.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QString installDir = m_dir.filePath(QStringLiteral("install dir"));
    QVERIFY(QDir().mkpath(installDir));
    m_program = installDir + QStringLiteral("/KivvleHelper");
    QVERIFY(QFile::copy(QStringLiteral(KIVVLE_HELPER_BIN), m_program));
    QVERIFY(QFile::copy(QStringLiteral(KIVVLE_FAKE_MAIN), installDir + QStringLiteral("/Kivvle")));
    m_records = m_dir.filePath(QStringLiteral("launches.jsonl"));
}

QStringList TestHungQuit::openMenuAndPick(HelperProcess &helper, int up, bool waitForLaunch)
{
    const qsizetype before = readLaunchRecords(m_records).size();
    helper.click(QStringLiteral("3"));
    if (!QTest::qWaitFor([&] { return helper.otherWindows().size() == 1; }, 10000))
        return {QStringLiteral("<no menu>")};
    // Off the menu, so the entry under the pointer cannot take the keys' place.
    X11Input().movePointer(QPoint(0, 700));
    QStringList keys;
    for (int i = 0; i < up; ++i)
        keys << QStringLiteral("Up");
    HelperProcess::keys(keys << QStringLiteral("Return"));
    if (!waitForLaunch)
        return {};
    if (!QTest::qWaitFor([&] { return readLaunchRecords(m_records).size() > before; }, 10000))
        return {QStringLiteral("<no launch>")};
    return readLaunchRecords(m_records).constLast().arguments;
}

void TestHungQuit::quit_data()
{
    QTest::addColumn<int>("shareCount");
    QTest::addColumn<QStringList>("hung");
    QTest::addColumn<QuitBy>("quitBy");

    const QStringList statfs{QStringLiteral("statfs")};
    const QStringList everything{QStringLiteral("statfs"), QStringLiteral("opendir"), QStringLiteral("readdir")};
    QTest::addRow("-q, one share, space query hangs") << 1 << statfs << QuitBy::Start;
    QTest::addRow("-q, four shares, space query hangs") << 4 << statfs << QuitBy::Start;
    QTest::addRow("-q, two shares, every call hangs") << 2 << everything << QuitBy::Start;
    QTest::addRow("menu Quit, two shares, space query hangs") << 2 << statfs << QuitBy::Menu;
    QTest::addRow("-q waiting without end, one share, space query hangs") << 1 << statfs << QuitBy::EndlessStart;
    QTest::addRow("-q waiting without end, two shares, every call hangs") << 2 << everything << QuitBy::EndlessStart;
    // The session ends while the shares hang: a quit as "-q" is.
    QTest::addRow("SIGTERM, one share, space query hangs") << 1 << statfs << QuitBy::Terminate;
    QTest::addRow("SIGTERM, two shares, every call hangs") << 2 << everything << QuitBy::Terminate;
    QTest::addRow("SIGHUP, one share, space query hangs") << 1 << statfs << QuitBy::HangUp;
    QTest::addRow("SIGINT, one share, every call hangs") << 1 << everything << QuitBy::Interrupt;
    QTest::addRow("X server killed, one share, space query hangs") << 1 << statfs << QuitBy::DisplayGone;
    QTest::addRow("X server killed, two shares, every call hangs") << 2 << everything << QuitBy::DisplayGone;
}

void TestHungQuit::quit()
{
    QFETCH(int, shareCount);
    QFETCH(QStringList, hung);
    QFETCH(QuitBy, quitBy);
    const bool fromMenu = quitBy == QuitBy::Menu;
    ++m_row;

    // The shares hang from the start, so the program's first refresh meets them.
    std::vector<std::unique_ptr<FuseShare>> shares;
    const auto endHangs = [&shares, &hung] {
        for (const auto &share : shares) {
            for (const QString &operation : std::as_const(hung))
                QFile::remove(share->control() + QStringLiteral("/hang-") + operation);
        }
    };
    const auto cleanUp = qScopeGuard(endHangs);
    for (int i = 0; i < shareCount; ++i) {
        const QString dir = m_dir.filePath(QStringLiteral("row%1-share%2").arg(m_row).arg(i));
        QVERIFY(QDir().mkpath(dir));
        shares.push_back(std::make_unique<FuseShare>(dir));
        for (const QString &operation : std::as_const(hung)) {
            QFile flag(shares.back()->control() + QStringLiteral("/hang-") + operation);
            QVERIFY(flag.open(QIODevice::WriteOnly));
        }
        const QString mounted = shares.back()->mount();
        QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    }

    // The X server that ends is one of the row's own; the next start shows
    // its icon on the test's.
    std::unique_ptr<VirtualDesktop> ownDesktop;
    const auto backToTestDesktop = qScopeGuard([this] { qputenv("DISPLAY", m_desktop.display().toLatin1()); });
    if (quitBy == QuitBy::DisplayGone) {
        ownDesktop = std::make_unique<VirtualDesktop>();
        const QString error = ownDesktop->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    const QString state = m_dir.filePath(QStringLiteral("state%1").arg(m_row));
    HelperProcess helper(m_program, state, m_dir.path());
    helper.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    for (const auto &share : shares) {
        QTRY_VERIFY2_WITH_TIMEOUT(!QDir(share->control()).entryList({QStringLiteral("entered-*")}).isEmpty(),
                                  "the program never reached the hang", 30000);
    }
    const qint64 pid = helper.process().processId();

    QElapsedTimer sinceEnd;
    if (const int signal = signalOf(quitBy); signal != 0 || quitBy == QuitBy::DisplayGone) {
        sinceEnd.start();
        if (signal != 0) {
            QCOMPARE(::kill(pid_t(pid), signal), 0);
        } else {
            QCOMPARE(::kill(pid_t(ownDesktop->serverProcessId()), SIGTERM), 0);
            qputenv("DISPLAY", m_desktop.display().toLatin1());
        }
    } else if (fromMenu) {
        // The fixed entries come once the first refresh is done, which a hung
        // drive delays by a tick: "Preferences..." (second from the bottom)
        // tells they are there.
        QTRY_COMPARE_WITH_TIMEOUT(openMenuAndPick(helper, 2, true), QStringList{QStringLiteral("-p")}, 30000);
        openMenuAndPick(helper, 1, false);
    } else {
        if (quitBy == QuitBy::Start) {
            QCOMPARE(helper.handOff({QStringLiteral("-q")}), 0);
        } else {
            // The program's start waits 10 s at most and answers 0 either way.
            // The same steps with a wait that never runs out return only by
            // seeing the end, which with the shares hung can only be "nothing
            // but threads stuck in a share left": a start that waited for the
            // shares would still be waiting at 60 s.
            const int code = helper.runBeside(QStringLiteral(SI_PROBE_BIN),
                                              {QStringLiteral("quit"), m_program,
                                               QString::number(std::numeric_limits<int>::max())},
                                              60000);
            QVERIFY2(code == 0, qPrintable(QStringLiteral("the quitting start answered %1 (-1: it crashed or was still waiting)").arg(code)));
        }
        // Either start returns once the instance is done, or (the program's)
        // when its own wait runs out; with the shares still hung, the
        // instance being done now shows which.
        const Threads atReturn = threadsOf(pid);
        QVERIFY2(isDone(pid),
                 qPrintable(QStringLiteral("-q returned while the instance was not done: main thread '%1', "
                                           "%2 other thread(s), %3 of them stuck")
                                    .arg(atReturn.main ? QChar::fromLatin1(atReturn.main) : u'-')
                                    .arg(atReturn.others)
                                    .arg(atReturn.stuck)));
    }
    // The shares hang until the test lets them go, below: a quit that waited
    // for one would never be done here. The bound only catches such a hang;
    // how long quitting takes is measured by bench/stall.sh.
    QTRY_VERIFY2_WITH_TIMEOUT(isDone(pid), "the program was not done while the shares hung", 60000);
    const qint64 doneAfter = sinceEnd.isValid() ? sinceEnd.elapsed() : -1;
    const Threads left = threadsOf(pid);
    qInfo("%s with %d hung share(s): the program was done, %d thread(s) left stuck in the shares",
          nameOf(quitBy), shareCount, left.stuck);
    // Where its threads were: the main thread had ended while each share
    // still held a call of the program, so its end did not come after the
    // shares answered, nor wait for them.
    QVERIFY2(left.main == 'Z', "the main thread did not end while threads were stuck in the shares");
    QVERIFY2(left.stuck >= shareCount,
             qPrintable(QStringLiteral("%1 thread(s) left stuck in %2 hung share(s)").arg(left.stuck).arg(shareCount)));
    if (quitBy != QuitBy::DisplayGone)
        QVERIFY2(helper.iconWindow().isEmpty(), "the icon stayed in the tray");
    QCOMPARE(left.descriptors, 0);
    if (fromMenu)
        QTRY_COMPARE_WITH_TIMEOUT(readLaunchRecords(m_records).constLast().arguments, QStringList{QStringLiteral("-q")}, 10000);

    // The next start becomes the instance while the old process still waits
    // on its shares.
    HelperProcess next(m_program, state, m_dir.path());
    next.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(next.start() && next.waitForIcon(), "the next start shows no icon");
    QCOMPARE(next.handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    if (doneAfter >= 0) {
        // A figure, not a bound: how soon after the session's end the old
        // instance let go, and the next start was the instance.
        qInfo("%s: the old instance was done %lld ms after it, the next start's icon came %lld ms after it",
              nameOf(quitBy), doneAfter, sinceEnd.elapsed() - next.iconShownFor());
    }

    // Once the shares answer, what was left of the old process ends, with 0.
    endHangs();
    QVERIFY2(helper.waitForExit(20000), "the old process did not end once the shares answered");
    QCOMPARE(helper.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.process().exitCode(), 0);

    // Nothing hangs now: the next instance's process is gone as "-q" returns.
    const qint64 nextPid = next.process().processId();
    QCOMPARE(next.handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(isDone(nextPid), "the next instance was still running when -q returned");
    QVERIFY(next.waitForExit(10000));
    QCOMPARE(next.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestHungQuit)

#include "tst_hungquit.moc"
