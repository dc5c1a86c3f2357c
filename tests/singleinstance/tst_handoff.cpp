// The hand-off between starts of the real program: exit codes and what the
// running instance does with the message. Each test has its own runtime
// directory, so its instance is its own.

#include "childprocesses.h"
#include "runtimedirectory.h"
#include "singleinstance_p.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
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
    void frozenInstance();
    void quitWithoutInstance_data();
    void quitWithoutInstance();
    void longRuntimeDirectory_data();
    void longRuntimeDirectory();

private:
    // The instance of the program listens once its socket is there.
    bool waitForInstance(QProcess *process)
    {
        return QTest::qWaitFor([&] {
            return QFileInfo::exists(m_peer->socketFilePath()) || process->state() == QProcess::NotRunning;
        }, 15000) && process->state() == QProcess::Running;
    }
    void makePeer()
    {
        // The program's own identity: its canonical path, as every start of it computes.
        m_peer = std::make_unique<SingleInstancePeer>(
                SingleInstancePlatform::normalisedExecutablePath(QFileInfo(Helper).canonicalFilePath()), nullptr);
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
    QVERIFY(waitForInstance(first));

    QCOMPARE(helpers.run(args), 0);
    if (!firstQuits) {
        // Still the instance: a later start is acknowledged by it, not made the instance.
        QCOMPARE(helpers.run({}), 0);
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(helpers.run({QStringLiteral("-q")}), 0);
    }
    QCOMPARE(Children::finish(first, 10000), 0);
}

void tst_HandOff::frozenInstance()
{
    Helpers helpers;
    QProcess *first = helpers.helper();
    QVERIFY(waitForInstance(first));
    QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(helpers.run({QStringLiteral("-w"), QStringLiteral("0")}), 1);
    const qint64 took = elapsed.elapsed();
    // It gives the instance the whole time-out, and no more than that.
    QVERIFY2(took >= HandOffTimeoutMs, qPrintable(QString::number(took)));
    QVERIFY2(took < HandOffTimeoutMs + 3000, qPrintable(QString::number(took)));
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
    QVERIFY(!SingleInstancePlatform::isLockHeld(m_peer->lockFilePath()));
    QProcess *next = helpers.helper();
    QVERIFY(waitForInstance(next));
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
    QVERIFY(waitForInstance(first));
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
    QVERIFY(!SingleInstancePlatform::isLockHeld(m_peer->lockFilePath()));
    QProcess *next = helpers.helper();
    QVERIFY(waitForInstance(next));
    QCOMPARE(helpers.run({QStringLiteral("-q")}, Bound), 0);
    QCOMPARE(Children::finish(next, 10000), 0);
}

QTEST_GUILESS_MAIN(tst_HandOff)
#include "tst_handoff.moc"
