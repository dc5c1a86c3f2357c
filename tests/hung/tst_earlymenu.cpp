// The menu from the moment the icon shows, on a real tray: a right click at
// once opens a menu on the screen with "Preferences..." and "Quit", and the
// drives join it while it stays open, the last of them a slow share (the
// FUSE file system of tst_hungshare, every call of it slowed down).
#include "fuseshare.h"
#include "sharedesktopmain.h"
#include "fakemain.h"
#include "helperapp.h"
#include "helperprocess.h"
#include "drivemenu.h"
#include "drivemodel.h"
#include "modelticks.h"
#include "menuentries.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {
// Each call of the share, in seconds: its entry comes well after the local ones.
constexpr double CallSeconds = 1.0;

const QStringList FixedEntries = {QStringLiteral("-"), QStringLiteral("Preferences..."), QStringLiteral("-"),
                                  QStringLiteral("Quit")};

QString describe(const QRect &r)
{
    return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}
} // namespace

class TestEarlyMenu : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void realProgram_data();
    void realProgram();
    void inProcess();

private:
    QTemporaryDir m_dir;
    QString m_program;
    QString m_records;
    std::unique_ptr<FuseShare> m_share;
    int m_runs = 0;
};

void TestEarlyMenu::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_program = install.program;
    m_records = m_dir.filePath(QStringLiteral("launches.jsonl"));

    m_share = std::make_unique<FuseShare>(m_dir.path());
    QVERIFY(m_share->setDelay(CallSeconds));
    const QString mounted = m_share->mount();
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
}

void TestEarlyMenu::cleanupTestCase()
{
    m_share.reset();
}

void TestEarlyMenu::realProgram_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("launched");
    QTest::addColumn<bool>("ends");

    // From the bottom, separators skipped: "Quit", then "Preferences...".
    QTest::addRow("Quit") << QStringList{QStringLiteral("Up"), QStringLiteral("Return")} << QStringLiteral("-q")
                          << true;
    QTest::addRow("Preferences...")
        << QStringList{QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")} << QStringLiteral("-p")
        << false;
}

// The real program: a right click the moment the icon docks opens a menu
// window of real size; it grows as the drives come (the first tick is 3 s
// after start) without closing, and its fixed entries work by keys.
void TestEarlyMenu::realProgram()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, launched);
    QFETCH(bool, ends);

    HelperProcess helper(m_program, m_dir.filePath(QStringLiteral("state %1").arg(++m_runs)), m_dir.path());
    helper.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper.quit(); });
    helper.click(QStringLiteral("3"));

    QString menu;
    QTRY_VERIFY2_WITH_TIMEOUT(helper.otherWindows().size() == 1 && !(menu = helper.otherWindows().constFirst()).isEmpty(),
                              "no menu window opened", 10000);
    const QRect opened = HelperProcess::geometry(menu);
    const QRect screen(QPoint(0, 0), X11Input().screenSize());
    // Two entries and two separators at the least: no 2 x 2 popup.
    QVERIFY2(opened.width() > 40 && opened.height() > 40 && screen.contains(opened), qPrintable(describe(opened)));
    // Off the menu, so only keys move the highlight.
    X11Input().movePointer(opened.contains(QPoint(0, screen.bottom())) ? screen.bottomRight()
                                                                          : QPoint(0, screen.bottom()));

    // The drives join the open menu: it grows and stays open, on the screen.
    QRect grown;
    QTRY_VERIFY2_WITH_TIMEOUT((grown = HelperProcess::geometry(menu)).height() > opened.height(),
                              qPrintable(describe(opened) + QStringLiteral(" -> ") + describe(grown)), 60000);
    QVERIFY2(helper.otherWindows() == QStringList{menu}, "the menu closed or opened again");
    QVERIFY2(screen.contains(grown), qPrintable(describe(grown)));

    const qsizetype before = readLaunchRecords(m_records).size();
    HelperProcess::keys(keys);
    QTRY_VERIFY2_WITH_TIMEOUT(!helper.otherWindows().contains(menu), "the menu did not close", 10000);
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_records).size() > before, 15000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(before)), QList<QStringList>{{launched}});
    if (ends) {
        QVERIFY2(helper.waitForExit(), "the program did not end");
        QCOMPARE(helper.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.process().exitCode(), 0);
    }
}

// The application object on the real tray, the test bringing the first tick
// itself once the menu is open: opened at once it holds exactly the fixed
// entries, and every drive joins it while it stays open, the local ones
// before the slow share, each shown in its row.
void TestEarlyMenu::inProcess()
{
    auto *app = qobject_cast<HelperApp *>(QCoreApplication::instance());
    QVERIFY(app);
    // The test brings the first tick itself.
    // It outlives the application object, which keeps it.
    static TestClock clock;
    app->setRefreshClock(&clock);
    app->Initialize();
    QMenu *menu = app->tray()->contextMenu();
    QVERIFY(menu);

    // What the menu held each time its entries changed while it was open.
    QList<QStringList> whileOpen;
    connect(app->driveMenu(), &DriveMenu::entriesChanged, menu, [&] {
        if (menu->isVisible())
            whileOpen << MenuLayout(menu);
    });

    // The docked icon, clicked the moment it is there.
    const QString instance = QStringLiteral("tst_earlymenu");
    QString icon;
    QTRY_VERIFY2_WITH_TIMEOUT(!(icon = [&] {
        const QStringList windows = X11Input().visibleWindows(instance);
        for (const QString &window : windows) {
            if (X11Input().windowGeometry(window).size() == QSize(22, 22))
                return window;
        }
        return QString();
    }()).isEmpty(), "the icon did not dock", 20000);
    QVERIFY(X11Input().click(icon, QPoint(11, 11), 3));
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed(), 10000);
    QCOMPARE(app->driveModel()->rowCount(), 0);
    QCOMPARE(MenuLayout(menu), FixedEntries);
    QVERIFY2(menu->width() > 40 && menu->height() > 40, qPrintable(describe(menu->geometry())));
    // On the X server too: a mapped window of that size besides the icon.
    QStringList others = X11Input().visibleWindows(instance);
    others.removeAll(icon);
    QCOMPARE(others.size(), 1);
    QCOMPARE(X11Input().windowGeometry(others.constFirst()).size(), menu->size());

    app->UpdateTrayIconMenu();
    const QString share = m_share->mountPoint() + u'/';
    QTRY_VERIFY_WITH_TIMEOUT(DriveEntry(menu, share), 60000);
    QVERIFY2(menu->isVisible(), "the menu closed while the drives came");

    // The root's entry came first, the share's later, each above the fixed entries.
    const QStringList now = MenuLayout(menu);
    QVERIFY2(now.size() > FixedEntries.size() + 1 && now.mid(now.size() - 4) == FixedEntries, qPrintable(now.join(u',')));
    QVERIFY2(now.contains(QStringLiteral("/")), qPrintable(now.join(u',')));
    const auto rootAlone = std::find_if(whileOpen.cbegin(), whileOpen.cend(), [&](const QStringList &layout) {
        return layout.contains(QStringLiteral("/")) && !layout.contains(share);
    });
    QVERIFY2(rootAlone != whileOpen.cend(), qPrintable(now.join(u',')));
    // Every row shown at once in the open menu, none held back for later.
    const QList<QAction *> actions = menu->actions();
    for (const QAction *action : actions)
        QVERIFY2(action->isVisible(), qPrintable(action->text()));
    QTRY_VERIFY2_WITH_TIMEOUT(menu->size() == menu->sizeHint(), qPrintable(describe(menu->geometry())), 10000);
    QVERIFY(menu->rect().contains(menu->actionGeometry(DriveEntry(menu, share))));

    X11Input().keys({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 10000);
    app->Leave();
}

int main(int argc, char **argv)
{
    return RunOnDesktopWithShare<TestEarlyMenu>(argc, argv, "tst_earlymenu");
}

#include "tst_earlymenu.moc"
