// Launching the main application through real clicks on the tray icon and
// real menu choices, on a real X server with a real tray host. A copy of the
// program lies beside the fake main application, as an installation would.
#include "drives.h"
#include "fakemain.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "virtualdesktop.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestLaunchDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void userActions_data();
    void userActions();
    void cleanupTestCase();

private:
    QString firstDriveWithEntries() const;

    VirtualDesktop m_desktop;
    QTemporaryDir m_dir;
    QString m_workDir;
    QString m_recordPath;
    QString m_fake;
    std::unique_ptr<HelperProcess> m_helper;
    QElapsedTimer m_running;
    qsizetype m_accounted = 0;
};

QString TestLaunchDesktop::firstDriveWithEntries() const
{
    const QStringList drives = ListDrives();
    for (const QString &drive : drives) {
        if (DirectoryHasEntries(drive))
            return drive;
    }
    return {};
}

void TestLaunchDesktop::initTestCase()
{
    const QString error = m_desktop.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(m_dir.isValid());

    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_fake = install.fake;
    m_workDir = m_dir.filePath(QStringLiteral("work \u00e9"));
    QVERIFY(QDir().mkpath(m_workDir));

    m_recordPath = m_dir.filePath(QStringLiteral("launches.jsonl"));
    m_helper = std::make_unique<HelperProcess>(install.program, m_dir.filePath(QStringLiteral("state")), m_workDir);
    m_helper->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_recordPath);
    m_running.start();
    QVERIFY2(m_helper->start() && m_helper->waitForIcon(), "the tray icon did not appear");
}

void TestLaunchDesktop::cleanupTestCase()
{
    m_helper.reset();
}

void TestLaunchDesktop::userActions_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<QStringList>("menuKeys");
    QTest::addColumn<QList<QStringList>>("expected");
    QTest::addColumn<bool>("ends");

    // The rows run in this order against one running program; "Quit" ends it.
    const QList<QStringList> none;
    QTest::addRow("left click") << QStringLiteral("1") << false << QStringList() << QList<QStringList>{{}}
                                << false;
    QTest::addRow("double click") << QStringLiteral("1") << true << QStringList()
                                  << QList<QStringList>{{}, {}} << false;
    // Nothing to wait for here: a launch of its own would turn up among the
    // next row's records, as the right click is handled after it.
    QTest::addRow("middle click") << QStringLiteral("2") << false << QStringList() << none << false;
    QTest::addRow("right click") << QStringLiteral("3") << false << QStringList{QStringLiteral("Escape")} << none
                                 << false;
    QTest::addRow("first drive entry")
        << QStringLiteral("3") << false << QStringList{QStringLiteral("Down"), QStringLiteral("Return")}
        << QList<QStringList>{{QStringLiteral("-d ") + firstDriveWithEntries()}} << false;
    QTest::addRow("Preferences...")
        << QStringLiteral("3") << false
        << QStringList{QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")}
        << QList<QStringList>{{QStringLiteral("-p")}} << false;
    QTest::addRow("Quit") << QStringLiteral("3") << false << QStringList{QStringLiteral("Up"), QStringLiteral("Return")}
                          << QList<QStringList>{{QStringLiteral("-q")}} << true;
}

void TestLaunchDesktop::userActions()
{
    QFETCH(QString, button);
    QFETCH(bool, doubleClick);
    QFETCH(QStringList, menuKeys);
    QFETCH(QList<QStringList>, expected);
    QFETCH(bool, ends);
    QVERIFY2(m_helper->process().state() == QProcess::Running, "the program is not running");
    const auto accounted = qScopeGuard([&] { m_accounted += expected.size(); });
    if (!menuKeys.isEmpty()) {
        // The drive entries come with the first refresh, three seconds after start.
        if (m_running.elapsed() < 3500)
            QTest::qWait(int(3500 - m_running.elapsed()));
        QVERIFY(m_helper->otherWindows().isEmpty());
    }
    m_helper->click(button, doubleClick);

    if (!menuKeys.isEmpty()) {
        QTRY_VERIFY2_WITH_TIMEOUT(m_helper->otherWindows().size() == 1, "the menu did not open", 10000);
        const QString menu = m_helper->otherWindows().constFirst();
        HelperProcess::keys(menuKeys);
        QTRY_VERIFY2_WITH_TIMEOUT(!m_helper->otherWindows().contains(menu), "the menu did not close", 10000);
    }
    if (ends) {
        QVERIFY2(m_helper->waitForExit(), "the program did not end");
        QCOMPARE(m_helper->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_helper->process().exitCode(), 0);
        QVERIFY(m_helper->iconWindow().isEmpty());
    }

    // Records are read from where the earlier rows' expected ones end, so a
    // stray launch of an earlier row fails the row that sees it.
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_recordPath).size() >= m_accounted + expected.size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    const QList<LaunchRecord> records = readLaunchRecords(m_recordPath).mid(m_accounted);
    QCOMPARE(launchedArguments(records), expected);
    for (const LaunchRecord &record : records)
        QCOMPARE(QFileInfo(record.workingDirectory).canonicalFilePath(), QFileInfo(m_workDir).canonicalFilePath());
}

QTEST_GUILESS_MAIN(TestLaunchDesktop)

#include "tst_launch_desktop.moc"
