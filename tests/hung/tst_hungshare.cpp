// A network share whose server stops answering, on a real tray: a FUSE file
// system of the test's own, listed as an sshfs share, blocks statfs, opendir
// or readdir on demand. While it hangs the program must stay usable, and
// once it answers again the share must come back.
#include "fuseshare.h"
#include "helperprocess.h"
#include "fakemain.h"
#include "virtualdesktop.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

class TestHungShare : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void hang_data();
    void hang();

private:
    bool menuOpens(HelperProcess &helper);

    VirtualDesktop m_desktop;
    QTemporaryDir m_dir;
    QString m_program;
    QString m_fake;
    QString m_records;
    std::unique_ptr<FuseShare> m_share;
};

void TestHungShare::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("mounting the test's share needs root");
    if (!QFile::exists(QStringLiteral("/dev/fuse")))
        QSKIP("no /dev/fuse on this machine");
    QVERIFY(m_dir.isValid());
    const QString error = m_desktop.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_program = install.program;
    m_fake = install.fake;
    m_records = m_dir.filePath(QStringLiteral("launches.jsonl"));

    m_share = std::make_unique<FuseShare>(m_dir.path());
    const QString mounted = m_share->mount();
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
}

void TestHungShare::cleanupTestCase()
{
    m_share.reset();
}

bool TestHungShare::menuOpens(HelperProcess &helper)
{
    helper.click(QStringLiteral("3"));
    const bool opened = QTest::qWaitFor([&] { return helper.otherWindows().size() == 1; }, 10000);
    HelperProcess::keys({QStringLiteral("Escape")});
    return opened && QTest::qWaitFor([&] { return helper.otherWindows().isEmpty(); }, 10000);
}

void TestHungShare::hang_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addRow("space query hangs") << QStringLiteral("statfs");
    QTest::addRow("opening the root hangs") << QStringLiteral("opendir");
    QTest::addRow("listing the root hangs") << QStringLiteral("readdir");
}

void TestHungShare::hang()
{
    QFETCH(QString, operation);
    const QString hangFlag = m_share->control() + QStringLiteral("/hang-") + operation;
    const QString entered = m_share->control() + QStringLiteral("/entered-") + operation;
    const QString state = m_dir.filePath(QStringLiteral("state-") + operation);
    const QString workDir = m_dir.path();
    const QStringList shareLaunch = {QStringLiteral("-d ") + m_share->mountPoint() + u'/'};
    QFile::remove(entered);
    const auto endHang = qScopeGuard([&] { QFile::remove(hangFlag); });

    auto first = std::make_unique<HelperProcess>(m_program, state, workDir);
    first->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(first->start() && first->waitForIcon(), "the tray icon did not appear");
    // The share was mounted last, so its entry is the last drive entry.
    QTRY_COMPARE_WITH_TIMEOUT(launchLastDrive(*first, m_records), shareLaunch, 20000);

    // The space query comes only with a refreshing pass, every 15 s.
    QFile flag(hangFlag);
    QVERIFY(flag.open(QIODevice::WriteOnly));
    flag.close();
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(entered), "the program never reached the hang", 30000);
    // A few more ticks with the share hung.
    QTest::qWait(3500);

    QVERIFY2(menuOpens(*first), "the menu did not open during the hang");
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(first->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    qInfo("\"-w 1\" during the hang: exit 0 after %lld ms", timer.restart());
    QCOMPARE(first->handOff({QStringLiteral("-q")}), 0);
    qInfo("\"-q\" during the hang: exit 0 after %lld ms", timer.elapsed());
    QTRY_VERIFY2_WITH_TIMEOUT(first->iconWindow().isEmpty(), "the icon stayed after \"-q\"", 10000);

    // A thread stuck in the share's file system keeps the old process from
    // being reaped until the share answers; it must not keep the next start
    // from becoming the instance.
    HelperProcess second(m_program, state, workDir);
    second.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(second.start() && second.waitForIcon(), "a new start during the hang shows no icon");
    const auto quitSecond = qScopeGuard([&] { second.handOff({QStringLiteral("-q")}); });
    // Its first refresh, which meets the hung share. Not told by the control
    // folder: while the old process's stuck readdir holds the share root's
    // lock in the kernel (this file system has no parallel directory
    // operations), the new listing waits there and never reaches the server.
    QTest::qWait(4000);
    QVERIFY2(menuOpens(second), "the new instance's menu did not open during the hang");
    QCOMPARE(second.handOff({QStringLiteral("-w"), QStringLiteral("0")}), 0);

    // The share answers again: the old process ends as it was told, and the
    // share comes back into the menu of the new one.
    QFile::remove(hangFlag);
    QVERIFY2(first->waitForExit(20000), "the first instance did not end once the share answered");
    QCOMPARE(first->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->process().exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(launchLastDrive(second, m_records), shareLaunch, 30000);
}

QTEST_GUILESS_MAIN(TestHungShare)

#include "tst_hungshare.moc"
