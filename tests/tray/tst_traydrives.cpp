// Drive entries on the real tray as a user reaches them: the real program on
// a real X server with a real tray host, 40 real loop-mounted drives and one
// whose label and mount point hold "&" and a tab, real keys and real clicks.
// The program lies beside a fake main application that records its launches.
// The test runs in a mount namespace of its own, so other volumes of the
// machine neither show in the menu nor come and go while it runs.
#include "helperapp.h"
#include "drivescanner.h"
#include "balloonrecorder.h"
#include "drives.h"
#include "sizeformat.h"
#include "fakemain.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "loopvolumes.h"
#include "menuentries.h"
#include "menuhighlight.h"
#include "ticks.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QStorageInfo>
#include <QWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

const int ManyDrives = 40;
const QString OddLabel = QStringLiteral("R&D\tlab");
const QString OddMountName = QStringLiteral("R&D\tmount");

QRect screenGeometry()
{
    const QSize size = X11Input().screenSize();
    return size.isValid() ? QRect(QPoint(0, 0), size) : QRect();
}

QString describe(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

class TestTrayDrives : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void manyDrivesStayReachable_data();
    void manyDrivesStayReachable();
    void manyDrivesHoldStillInProcess();
    void oddNameOnTheDesktop();
    void oddNameInProcess();

private:
    std::unique_ptr<HelperProcess> startHelper();
    static QString openMenu(HelperProcess &helper);
    static QString menuWindow(const HelperProcess &helper);
    static void movePointerOff(const QString &menu);
    bool clickHighlightedEntry(const QString &menu, const QString &what);
    QList<QStringList> launches() const { return launchedArguments(readLaunchRecords(m_recordPath)); }

    QTemporaryDir m_dir;
    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<LoopVolumes> m_volumes;
    QString m_program;
    QString m_fake;
    QString m_recordPath;
    int m_runs = 0;
    // The drive paths in the order the menu lists them.
    QStringList m_menuDrives;
    QString m_oddMount;
    MenuHighlight m_highlight;
};

void TestTrayDrives::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    QVERIFY(m_dir.isValid());
    const QString isolated = LoopVolumes::isolateMounts(
        {m_dir.path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).absolutePath(),
         QFileInfo(QStringLiteral(KIVVLE_FAKE_MAIN)).absolutePath()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));

    m_desktop = std::make_unique<VirtualDesktop>();
    const QString error = m_desktop->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(screenGeometry().size(), QSize(1024, 768));

    // The colour the program's menu paints its highlighted entry with, from
    // the same style and theme on the same display.
    m_highlight.probe("tst_traydrives");

    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_program = install.program;
    m_fake = install.fake;

    const QString volumesDir = m_dir.filePath(QStringLiteral("volumes"));
    QVERIFY(QDir().mkpath(volumesDir));
    m_volumes = std::make_unique<LoopVolumes>(volumesDir, 8);
    QStringList ours;
    m_oddMount = m_volumes->mount(OddLabel, OddMountName);
    QVERIFY2(!m_oddMount.isEmpty(), "mkfs.ext4 or mount failed");
    ours << m_oddMount + u'/';
    for (int i = 1; i <= ManyDrives; ++i) {
        const QString mountPoint = m_volumes->mount(QStringLiteral("Many%1").arg(i, 2, 10, QChar(u'0')));
        QVERIFY2(!mountPoint.isEmpty(), "mkfs.ext4 or mount failed");
        ours << mountPoint + u'/';
    }

    // The program sees the same drives: it runs in this mount namespace.
    const QStringList drives = ListDrives();
    for (const QString &drive : drives) {
        if (DirectoryHasEntries(drive))
            m_menuDrives << drive;
    }
    QCOMPARE(m_menuDrives.mid(m_menuDrives.size() - ours.size()), ours);
}

void TestTrayDrives::cleanupTestCase()
{
    // Unmount before the images' directory goes.
    m_volumes.reset();
    m_desktop.reset();
}

std::unique_ptr<HelperProcess> TestTrayDrives::startHelper()
{
    ++m_runs;
    m_recordPath = m_dir.filePath(QStringLiteral("launches %1.jsonl").arg(m_runs));
    auto helper = std::make_unique<HelperProcess>(m_program, m_dir.filePath(QStringLiteral("state %1").arg(m_runs)),
                                                  m_dir.path());
    helper->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_recordPath);
    if (!helper->start() || !helper->waitForIcon())
        return nullptr;
    return helper;
}

// The open menu's window, once there is one; empty when none came.
QString TestTrayDrives::menuWindow(const HelperProcess &helper)
{
    QString menu;
    const bool opened = QTest::qWaitFor([&] {
        const QStringList windows = helper.otherWindows();
        menu = windows.size() == 1 ? windows.constFirst() : QString();
        return !menu.isEmpty();
    }, 10000);
    return opened ? menu : QString();
}

// Opens the menu with a right click on the icon; its window, or empty.
QString TestTrayDrives::openMenu(HelperProcess &helper)
{
    helper.click(QStringLiteral("3"));
    return menuWindow(helper);
}

// Moves the pointer off the menu, so only keys choose what it highlights.
void TestTrayDrives::movePointerOff(const QString &menu)
{
    const QRect screen = screenGeometry();
    const QRect shown = HelperProcess::geometry(menu);
    for (const QPoint &corner : {screen.bottomLeft(), screen.bottomRight(), screen.topLeft()}) {
        if (!shown.contains(corner)) {
            X11Input().movePointer(corner);
            return;
        }
    }
}

// Clicks the highlighted entry where it is shown; false when none is.
bool TestTrayDrives::clickHighlightedEntry(const QString &menu, const QString &what)
{
    // The menu repaints the highlight on its next frame.
    QRect entry;
    const bool highlighted = QTest::qWaitFor([&] { return !(entry = m_highlight.row(menu)).isEmpty(); }, 3000);
    const QRect shown = HelperProcess::geometry(menu);
    if (!highlighted || !screenGeometry().contains(entry.translated(shown.topLeft()))) {
        qWarning("%s is not shown highlighted on the screen; menu at %s, highlight at %s", qPrintable(what),
                 qPrintable(describe(shown)), qPrintable(describe(entry)));
        return false;
    }
    X11Input().click(menu, entry.center(), 1);
    return true;
}

void TestTrayDrives::manyDrivesStayReachable_data()
{
    QTest::addColumn<bool>("openedEarly");

    // Opened at the tray with only the fixed entries: once the drives arrive it must
    // show whole, on the screen, and hold the keyboard like any open menu.
    QTest::addRow("opened before the first refresh") << true;
    QTest::addRow("opened after the first refresh") << false;
}

void TestTrayDrives::manyDrivesStayReachable()
{
    QFETCH(bool, openedEarly);
    const QRect screen = screenGeometry();

    QElapsedTimer running;
    running.start();
    const std::unique_ptr<HelperProcess> helper = startHelper();
    QVERIFY2(helper, "the tray icon did not appear");
    if (openedEarly) {
        // The first refresh comes 3 s after start; the menu shows at once with its fixed entries.
        QTest::qWait(300);
        if (running.elapsed() > 2500)
            QSKIP(qPrintable(QStringLiteral("the icon came %1 ms after start, too late to open the menu before "
                                            "the first refresh").arg(running.elapsed())));
        helper->click(QStringLiteral("3"));
        QVERIFY2(!menuWindow(*helper).isEmpty(), "the menu did not open before the first refresh");
        // Two ticks: the refresh that fills it and one more.
        QTest::qWait(qMax(0, int(7500 - running.elapsed())));
    } else {
        QTest::qWait(4500); // past the first refresh
    }
    const QString menu = openedEarly ? menuWindow(*helper) : openMenu(*helper);
    QVERIFY2(!menu.isEmpty(), "the menu did not open");
    const QRect opened = HelperProcess::geometry(menu);
    // Forty drives and more need two columns.
    QVERIFY2(opened.height() > screen.height() * 3 / 4, qPrintable(describe(opened)));
    QVERIFY2(screen.contains(opened), qPrintable(describe(opened)));
    // Ticks with the menu open: manyDrivesHoldStillInProcess.

    // Up from the bottom: "Quit", "Preferences...", the last drive. With the
    // pointer elsewhere the keys reach only a menu that holds the keyboard,
    // which it grabs together with the pointer when it opens.
    movePointerOff(menu);
    QTRY_VERIFY2_WITH_TIMEOUT(m_highlight.row(menu).isEmpty(), "an entry is highlighted before any key", 3000);
    HelperProcess::keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Up")});
    QVERIFY(clickHighlightedEntry(menu, QStringLiteral("the last drive entry")));
    QTRY_VERIFY2_WITH_TIMEOUT(!helper->otherWindows().contains(menu), "the menu did not close", 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!launches().isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launches(), QList<QStringList>{{QStringLiteral("-d ") + m_menuDrives.constLast()}});

    const QString again = openMenu(*helper);
    QVERIFY2(!again.isEmpty(), "the menu did not open again");
    QVERIFY(screen.contains(HelperProcess::geometry(again)));
    movePointerOff(again);
    QTRY_VERIFY2_WITH_TIMEOUT(m_highlight.row(again).isEmpty(), "an entry is highlighted before any key", 3000);
    HelperProcess::keys({QStringLiteral("Up")});
    QVERIFY(clickHighlightedEntry(again, QStringLiteral("Quit")));
    QVERIFY2(helper->waitForExit(), "the program did not end");
    QCOMPARE(helper->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper->process().exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launches(), (QList<QStringList>{{QStringLiteral("-d ") + m_menuDrives.constLast()},
                                             {QStringLiteral("-q")}}));
}

// The application object on the same tray and drives, its ticks brought by
// the test: five ticks with the menu open, a refreshing pass among them,
// leave the menu open, whole on the screen and as it was.
void TestTrayDrives::manyDrivesHoldStillInProcess()
{
    TestClock clock;
    int argc = 1;
    char name[] = "tst_traydrives";
    char *argv[] = {name, nullptr};
    HelperApp app(argc, argv);
    app.setRefreshClock(&clock);
    app.Initialize();
    QTRY_VERIFY_WITH_TIMEOUT(app.tray()->geometry().size() == QSize(22, 22), 10000);
    QVERIFY(TickAndSettle(app));
    QMenu *menu = app.tray()->contextMenu();
    QVERIFY(DriveEntry(menu, m_menuDrives.constLast()));

    QString icon;
    QTRY_VERIFY2_WITH_TIMEOUT(!(icon = [] {
        const QStringList windows = X11Input().visibleWindows(QStringLiteral("tst_traydrives"));
        for (const QString &window : windows) {
            if (X11Input().windowGeometry(window).size() == QSize(22, 22))
                return window;
        }
        return QString();
    }()).isEmpty(), "the icon did not dock", 20000);
    QVERIFY(X11Input().click(icon, QPoint(11, 11), 3));
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed(), 10000);
    const QRect screen = screenGeometry();
    const QRect opened = menu->geometry();
    QVERIFY2(screen.contains(opened), qPrintable(describe(opened)));

    const quint64 ticks = app.driveScanner()->ticks();
    for (int tick = 1; tick <= DriveScanner::TicksPerRefresh; ++tick) {
        clock.tick();
        QVERIFY(WaitUntilSettled(app));
        QVERIFY2(menu->isVisible(), "the menu closed by itself");
        QVERIFY2(menu->geometry() == opened, qPrintable(describe(opened) + QStringLiteral(" -> ") + describe(menu->geometry())));
    }
    QCOMPARE(app.driveScanner()->ticks(), ticks + DriveScanner::TicksPerRefresh);
    X11Input().keys({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 10000);
    app.Leave();
}

void TestTrayDrives::oddNameOnTheDesktop()
{
    const std::unique_ptr<HelperProcess> helper = startHelper();
    QVERIFY2(helper, "the tray icon did not appear");
    QTest::qWait(4000);
    const QString menu = openMenu(*helper);
    QVERIFY2(!menu.isEmpty(), "the menu did not open");
    QVERIFY2(HelperProcess::geometry(menu).height() > 100, "the first refresh has not come");

    // "R&D" would make D the entry's mnemonic: the key would choose it.
    movePointerOff(menu);
    QTRY_VERIFY2_WITH_TIMEOUT(m_highlight.row(menu).isEmpty(), "an entry is highlighted before any key", 3000);
    HelperProcess::keys({QStringLiteral("d")});
    QTest::qWait(1000);
    QVERIFY2(helper->otherWindows().contains(menu), "a letter of the name chose an entry");
    QVERIFY2(m_highlight.row(menu).isEmpty(), "a letter of the name highlighted an entry");

    // The launched argument is the exact mount point, "&" and tab included.
    const qsizetype index = m_menuDrives.indexOf(m_oddMount + u'/');
    QVERIFY(index >= 0);
    HelperProcess::keys(QStringList(index + 1, QStringLiteral("Down")));
    QVERIFY(clickHighlightedEntry(menu, QStringLiteral("the entry of ") + m_oddMount));
    QTRY_VERIFY2_WITH_TIMEOUT(!helper->otherWindows().contains(menu), "the menu did not close", 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!launches().isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launches(), QList<QStringList>{{QStringLiteral("-d ") + m_oddMount + u'/'}});

    QCOMPARE(helper->handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(helper->waitForExit(), "the program did not end");
    QCOMPARE(helper->process().exitCode(), 0);
}

void TestTrayDrives::oddNameInProcess()
{
    int argc = 1;
    char name[] = "tst_traydrives";
    char *argv[] = {name, nullptr};
    HelperApp app(argc, argv);
    app.Initialize();
    QTRY_VERIFY_WITH_TIMEOUT(app.tray()->geometry().size() == QSize(22, 22), 10000);
    QVERIFY(TickAndSettle(app));

    const QString drive = m_oddMount + u'/';
    const QAction *entry = DriveEntry(app.tray()->contextMenu(), drive);
    QVERIFY(entry);
    const QStorageInfo volume(m_oddMount);
    const QString folder = QFileInfo(m_oddMount).path();
    QCOMPARE(entry->text(), QStringLiteral("R&&D\\tlab (%1/R&&D\\tmount)  (%2 free)")
                                   .arg(folder, FormatSize(RoundUpTo4KiB(volume.bytesAvailable()))));

    // The balloon is plain text: "&" stays as it is, the tab shows.
    app.ShowWarning(drive, {{QStringLiteral("TotalSpace"), volume.bytesTotal()},
                            {QStringLiteral("FreeSpace"), volume.bytesAvailable()}});
    const QList<BalloonRecorder::Balloon> shown = BalloonRecorder::visible();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.constFirst().title, QStringLiteral("Warning"));
    QCOMPARE(shown.constFirst().message, QStringLiteral("The following disk space is low:\n\nR&D\\tlab (%1/R&D\\tmount) "
                                                        "(%2 total, %3 free)\n")
                                             .arg(folder, FormatSize(RoundUpTo4KiB(volume.bytesTotal())),
                                                  FormatSize(RoundUpTo4KiB(volume.bytesAvailable()))));
}

QTEST_APPLESS_MAIN(TestTrayDrives)

#include "tst_traydrives.moc"
