// Quit while network shares hang, on the real program and a real tray: FUSE
// shares of the test's own, listed as sshfs shares, whose calls block. The
// program must be done within moments, whatever hangs, and the next start
// must become the instance.
#include "fuseshare.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {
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
    QTest::addColumn<bool>("fromMenu");

    const QStringList statfs{QStringLiteral("statfs")};
    const QStringList everything{QStringLiteral("statfs"), QStringLiteral("opendir"), QStringLiteral("readdir")};
    QTest::addRow("-q, one share, space query hangs") << 1 << statfs << false;
    QTest::addRow("-q, four shares, space query hangs") << 4 << statfs << false;
    QTest::addRow("-q, two shares, every call hangs") << 2 << everything << false;
    QTest::addRow("menu Quit, two shares, space query hangs") << 2 << statfs << true;
}

void TestHungQuit::quit()
{
    QFETCH(int, shareCount);
    QFETCH(QStringList, hung);
    QFETCH(bool, fromMenu);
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

    const QString state = m_dir.filePath(QStringLiteral("state%1").arg(m_row));
    HelperProcess helper(m_program, state, m_dir.path());
    helper.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    for (const auto &share : shares) {
        QTRY_VERIFY2_WITH_TIMEOUT(!QDir(share->control()).entryList({QStringLiteral("entered-*")}).isEmpty(),
                                  "the program never reached the hang", 30000);
    }
    const qint64 pid = helper.process().processId();

    QElapsedTimer timer;
    qint64 handOffMs = -1;
    if (fromMenu) {
        // The fixed entries come once the first refresh is done, which a hung
        // drive delays by a tick: "Preferences..." (second from the bottom)
        // tells they are there.
        QTRY_COMPARE_WITH_TIMEOUT(openMenuAndPick(helper, 2, true), QStringList{QStringLiteral("-p")}, 30000);
        timer.start();
        openMenuAndPick(helper, 1, false);
    } else {
        timer.start();
        QCOMPARE(helper.handOff({QStringLiteral("-q")}), 0);
        handOffMs = timer.elapsed();
    }
    QTRY_VERIFY_WITH_TIMEOUT(isDone(pid), 10000);
    const qint64 doneMs = timer.elapsed();
    const Threads left = threadsOf(pid);
    if (fromMenu)
        qInfo("menu Quit with %d hung share(s): the program was done after %lld ms, %d thread(s) left stuck "
              "in the shares", shareCount, doneMs, left.stuck);
    else
        qInfo("-q with %d hung share(s): the start returned after %lld ms, the program was done after %lld ms, "
              "%d thread(s) left stuck in the shares", shareCount, handOffMs, doneMs, left.stuck);
    // Generous on purpose: this is no speed test, only proof that nothing
    // waited for a share (the quitting start used to wait its full 10 s).
    QVERIFY2(doneMs < 3000, qPrintable(QStringLiteral("done after %1 ms").arg(doneMs)));
    QVERIFY2(helper.iconWindow().isEmpty(), "the icon stayed in the tray");
    QCOMPARE(left.descriptors, 0);
    if (fromMenu)
        QTRY_COMPARE_WITH_TIMEOUT(readLaunchRecords(m_records).constLast().arguments, QStringList{QStringLiteral("-q")}, 10000);
    else
        QVERIFY2(handOffMs < 3000, qPrintable(QStringLiteral("-q returned after %1 ms").arg(handOffMs)));

    // The next start becomes the instance while the old process still waits
    // on its shares.
    HelperProcess next(m_program, state, m_dir.path());
    next.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(next.start() && next.waitForIcon(), "the next start shows no icon");
    QCOMPARE(next.handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);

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
