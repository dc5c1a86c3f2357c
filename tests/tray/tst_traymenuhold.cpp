// The open menu on a real tray keeps its rows while a drive goes: the real
// program on a real X server with a real tray host (XEmbed), real
// loop-mounted drives, one unmounted while the menu is open and the pointer
// rests on a row, then a real click there. The program lies beside a fake
// main application that records its launches.
#include "common/drives.h"
#include "fakemain.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "loopvolumes.h"
#include "menuhighlight.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

bool looksRed(const QColor &colour)
{
    return colour.isValid() && colour.red() > colour.green() + 20 && colour.red() > colour.blue() + 20;
}

QString describe(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// The three drives of the test, in the menu's order, and the fixed entry.
const QStringList Volumes = {QStringLiteral("HoldA"), QStringLiteral("HoldB"), QStringLiteral("HoldC")};
const QString Preferences = QStringLiteral("Preferences...");

} // namespace

class TestTrayMenuHold : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void driveGoesUnderOpenMenu_data();
    void driveGoesUnderOpenMenu();

private:
    QList<QStringList> launches() const { return launchedArguments(readLaunchRecords(m_recordPath)); }

    QTemporaryDir m_dir;
    std::unique_ptr<VirtualDesktop> m_desktop;
    QString m_program;
    QString m_fake;
    QString m_recordPath;
    int m_runs = 0;
    MenuHighlight m_highlight;
};

void TestTrayMenuHold::initTestCase()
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

    // The colour the program's menu paints its highlighted entry with, from
    // the same style and theme on the same display.
    m_highlight.probe("tst_traymenuhold");

    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_program = install.program;
    m_fake = install.fake;
}

void TestTrayMenuHold::cleanupTestCase()
{
    m_desktop.reset();
}

void TestTrayMenuHold::driveGoesUnderOpenMenu_data()
{
    QTest::addColumn<QString>("pointer"); // the row the pointer rests on
    QTest::addColumn<QString>("goes");    // the volume unmounted while the menu is open
    QTest::addColumn<QString>("runs");    // what the click starts: a volume's drive, "-p", or nothing

    QTest::addRow("on a drive above the one that goes") << Volumes.at(0) << Volumes.at(1) << Volumes.at(0);
    QTest::addRow("on the last drive, one above it goes") << Volumes.at(2) << Volumes.at(1) << Volumes.at(2);
    // "Quit" would move up under the pointer.
    QTest::addRow("on Preferences..., the last drive goes") << Preferences << Volumes.at(2) << QStringLiteral("-p");
    QTest::addRow("on the drive that goes") << Volumes.at(1) << Volumes.at(1) << QString();
}

void TestTrayMenuHold::driveGoesUnderOpenMenu()
{
    QFETCH(QString, pointer);
    QFETCH(QString, goes);
    QFETCH(QString, runs);

    ++m_runs;
    LoopVolumes volumes(m_dir.filePath(QStringLiteral("volumes %1").arg(m_runs)), 8);
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("volumes %1").arg(m_runs))));
    QHash<QString, QString> mountPoints;
    for (const QString &label : Volumes) {
        const QString mountPoint = volumes.mount(label);
        QVERIFY2(!mountPoint.isEmpty(), "mkfs.ext4 or mount failed");
        mountPoints.insert(label, mountPoint + u'/');
    }
    // A low drive turns the tray image: that tells when the first refresh is done.
    QVERIFY(LoopVolumes::fillTo(mountPoints.value(Volumes.at(0)), 0.01));
    // Ours are the last drives of the menu: it runs in this mount namespace.
    QStringList menuDrives;
    for (const QString &drive : ListDrives()) {
        if (DirectoryHasEntries(drive))
            menuDrives << drive;
    }
    QCOMPARE(menuDrives.mid(menuDrives.size() - 3),
             (QStringList{mountPoints.value(Volumes.at(0)), mountPoints.value(Volumes.at(1)),
                          mountPoints.value(Volumes.at(2))}));

    m_recordPath = m_dir.filePath(QStringLiteral("launches %1.jsonl").arg(m_runs));
    HelperProcess helper(m_program, m_dir.filePath(QStringLiteral("state %1").arg(m_runs)), m_dir.path());
    helper.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_recordPath);
    // No balloon: the menu is then the program's only window besides its icon.
    QVERIFY(helper.writeWarningSetting(false));
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper.quit(); });
    QTRY_VERIFY2_WITH_TIMEOUT(looksRed(VirtualDesktop::meanColour(helper.icon())), "no first refresh", 20000);

    // Open the menu; with the pointer off it, keys find the rows: from the
    // bottom "Quit", "Preferences...", then the drives upwards.
    const QString menu = helper.openMenu();
    QVERIFY2(!menu.isEmpty(), "the menu did not open");
    const QRect opened = HelperProcess::geometry(menu);
    QVERIFY2(QRect(0, 0, 1024, 768).contains(opened), qPrintable(describe(opened)));
    QTRY_VERIFY2_WITH_TIMEOUT(m_highlight.row(menu).isEmpty(), "an entry is highlighted before any key", 3000);

    const auto upFromBottom = [](const QString &row) {
        return row == Preferences ? 2 : 3 + int(Volumes.size() - 1 - Volumes.indexOf(row));
    };
    QHash<QString, QRect> rows;
    int at = 0;
    for (const QString &row : QStringList{goes, pointer}) {
        const int up = upFromBottom(row);
        if (at == 0)
            HelperProcess::keys(QStringList(up, QStringLiteral("Up")));
        else if (up != at)
            HelperProcess::keys(QStringList(qAbs(up - at), up > at ? QStringLiteral("Up") : QStringLiteral("Down")));
        at = up;
        // The menu repaints the highlight on its next frame.
        const QRect previous = rows.value(goes);
        QRect shown;
        QTRY_VERIFY2_WITH_TIMEOUT(!(shown = m_highlight.row(menu)).isEmpty() && (row == goes || shown != previous),
                                  qPrintable(row + QStringLiteral(" is not shown highlighted")), 3000);
        rows.insert(row, shown);
    }
    const QRect pointed = rows.value(pointer);
    const QRect gone = rows.value(goes);

    // The pointer rests on its row, which stays highlighted.
    X11Input().movePointer(menu, pointed.center());
    QTRY_COMPARE_WITH_TIMEOUT(m_highlight.row(menu), pointed, 3000);
    const QImage before = MenuHighlight::windowImage(menu).copy(gone);
    QVERIFY(!before.isNull());

    // The drive goes. The next tick sees it: its row changes (disabled, or
    // another row moved into its place).
    QVERIFY(volumes.unmount(mountPoints.value(goes).chopped(1)));
    QVERIFY2(QTest::qWaitFor([&] {
        return MenuHighlight::windowImage(menu).copy(gone) != before || HelperProcess::geometry(menu) != opened;
    }, 15000), "the program did not see the drive go");

    // Nothing moved under the pointer: a click runs what is highlighted.
    QCOMPARE(HelperProcess::geometry(menu), opened);
    if (pointer != goes)
        QCOMPARE(m_highlight.row(menu), pointed);
    X11Input().clickHere(1);
    // A click on a disabled entry may leave the menu open.
    HelperProcess::keys({QStringLiteral("Escape")});
    QTRY_VERIFY2_WITH_TIMEOUT(!helper.otherWindows().contains(menu), "the menu did not close", 10000);
    QVERIFY2(helper.process().state() == QProcess::Running, "the program ended");

    // Closed, the menu lacks the gone drive: opened again, it is one row
    // shorter (the highlight covers a row less its margins).
    const QString again = helper.openMenu();
    QVERIFY2(!again.isEmpty(), "the menu did not open again");
    const QRect reopened = HelperProcess::geometry(again);
    const int shorter = opened.height() - reopened.height();
    QVERIFY2(shorter >= gone.height() && shorter < 2 * gone.height(),
             qPrintable(describe(opened) + QStringLiteral(" -> ") + describe(reopened) + QStringLiteral(", row ")
                        + describe(gone)));
    HelperProcess::keys({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!helper.otherWindows().contains(again), 10000);

    // The program took the click before the second right click, so a launch
    // from it has started by now; once no fake runs, every record is written.
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QList<QStringList> expected;
    if (runs == u"-p")
        expected << QStringList{runs};
    else if (!runs.isEmpty())
        expected << QStringList{QStringLiteral("-d ") + mountPoints.value(runs)};
    QCOMPARE(launches(), expected);
    QVERIFY2(helper.process().state() == QProcess::Running, "the program ended");
}

QTEST_APPLESS_MAIN(TestTrayMenuHold)

#include "tst_traymenuhold.moc"
