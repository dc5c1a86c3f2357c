// Hundreds of drives on a small screen, as a user meets them: the real
// program on a real X server of 800 x 600 (and 1024 x 768) with a real tray
// host, 300 real loop-mounted drives that differ only in the end of their
// mount points (the same label, the same free space), real keys and real
// clicks; and the same drives in the menu the program exports over dbusmenu.
// The menu scrolls within the screen, its last entries ("Preferences...",
// "Quit") are reached by keys and by the pointer on its scroll arrow, and no
// two drives read the same. The program lies beside a fake main application
// that records its launches. The test runs in a mount namespace of its own.
#include "fakemain.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "loopvolumes.h"
#include "menuhighlight.h"
#include "snisession.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QDir>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <functional>
#include <memory>

namespace {

const int DriveCount = 300;
// Every drive has the same label and, being alike, the same free space:
// only the ends of their mount points tell them apart.
const QString Label = QStringLiteral("Drive");
// A long folder, so that the mount points must be shortened on a small screen.
const QString Folder = QStringLiteral("drives of a rather long folder name that does not fit");

QString describe(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString mountName(int i)
{
    return QStringLiteral("drive-%1").arg(i, 3, 10, QChar(u'0'));
}

} // namespace

class TestTrayMenuMany : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void scrollsOnTheScreen_data();
    void scrollsOnTheScreen();
    void exportedLabelsToldApart();

private:
    std::unique_ptr<HelperProcess> startHelper(const std::optional<QProcessEnvironment> &session = std::nullopt);
    QString openMenu(HelperProcess &helper) const;
    QString menuWindow(const HelperProcess &helper) const;
    void movePointerOff(const QString &menu) const;
    bool highlightShown(const QString &menu, const QString &what, QRect *row = nullptr,
                        const std::function<bool(QRect)> &where = {}) const;
    QList<QStringList> launches() const { return launchedArguments(readLaunchRecords(m_recordPath)); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    QString m_program;
    QString m_fake;
    QString m_recordPath;
    int m_runs = 0;
    QStringList m_mountPoints;
    QSize m_screen;
    MenuHighlight m_highlight;
    bool m_probed = false;
};

void TestTrayMenuMany::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    // No "_" or "&" in the paths: entry texts read the same in every menu.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kivvle-many-XXXXXX"));
    QVERIFY(m_dir->isValid());
    const QString isolated = LoopVolumes::isolateMounts(
        {m_dir->path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).absolutePath(),
         QFileInfo(QStringLiteral(KIVVLE_FAKE_MAIN)).absolutePath()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));

    const FakeMainInstall install = installBesideFakeMain(m_dir->filePath(QStringLiteral("install")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_program = install.program;
    m_fake = install.fake;

    const QString volumesDir = m_dir->filePath(Folder);
    QVERIFY(QDir().mkpath(volumesDir));
    m_volumes = std::make_unique<LoopVolumes>(volumesDir, 4);
    QStringList names;
    for (int i = 1; i <= DriveCount; ++i)
        names << mountName(i);
    QElapsedTimer mounting;
    mounting.start();
    m_mountPoints = m_volumes->mountMany(QStringList(DriveCount, Label), names);
    QCOMPARE(m_mountPoints.size(), DriveCount);
    qInfo("%d drives made and mounted in %lld ms", DriveCount, mounting.elapsed());
}

void TestTrayMenuMany::cleanupTestCase()
{
    m_volumes.reset();
}

std::unique_ptr<HelperProcess> TestTrayMenuMany::startHelper(const std::optional<QProcessEnvironment> &session)
{
    ++m_runs;
    m_recordPath = m_dir->filePath(QStringLiteral("launches %1.jsonl").arg(m_runs));
    auto helper = std::make_unique<HelperProcess>(
        m_program, m_dir->filePath(QStringLiteral("state %1").arg(m_runs)), m_dir->path(), session);
    helper->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_recordPath);
    if (!helper->start())
        return nullptr;
    return helper;
}

QString TestTrayMenuMany::menuWindow(const HelperProcess &helper) const
{
    QString menu;
    const bool opened = QTest::qWaitFor([&] {
        const QStringList windows = helper.otherWindows();
        menu = windows.size() == 1 ? windows.constFirst() : QString();
        return !menu.isEmpty();
    }, 10000);
    return opened ? menu : QString();
}

QString TestTrayMenuMany::openMenu(HelperProcess &helper) const
{
    helper.click(QStringLiteral("3"));
    return menuWindow(helper);
}

// The pointer to the bottom-left corner, off the menu at the tray's right:
// only keys choose what it highlights.
void TestTrayMenuMany::movePointerOff(const QString &menu) const
{
    const QRect shown = HelperProcess::geometry(menu);
    const QPoint corner(0, m_screen.height() - 1);
    if (!shown.contains(corner))
        X11Input().movePointer(corner);
}

// Whether the menu shows a highlighted entry, whole on the screen, where
// wanted (in the menu's coordinates): the menu repaints on its next frame.
bool TestTrayMenuMany::highlightShown(const QString &menu, const QString &what, QRect *row,
                                      const std::function<bool(QRect)> &where) const
{
    QRect entry;
    const bool highlighted = QTest::qWaitFor([&] {
        entry = m_highlight.row(menu);
        return !entry.isEmpty() && (!where || where(entry));
    }, 3000);
    const QRect shown = HelperProcess::geometry(menu);
    if (row)
        *row = entry;
    if (!highlighted || !QRect(QPoint(0, 0), m_screen).contains(entry.translated(shown.topLeft()))) {
        qWarning("%s is not shown highlighted on the screen; menu at %s, highlight at %s", qPrintable(what),
                 qPrintable(describe(shown)), qPrintable(describe(entry)));
        return false;
    }
    return true;
}

void TestTrayMenuMany::scrollsOnTheScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addRow("800 x 600") << QSize(800, 600);
    QTest::addRow("1024 x 768") << QSize(1024, 768);
}

// The menu of 300 drives is one column that scrolls within the screen, at
// most half as wide as the screen. From the bottom up by keys: End, Up from
// nothing highlighted, Up from the first entry (after Home) reach "Quit",
// "Preferences..." and the last drive; the pointer resting on the scroll
// arrow scrolls to the end, where a click on the last row is "Quit".
void TestTrayMenuMany::scrollsOnTheScreen()
{
    QFETCH(QSize, screen);
    m_screen = screen;
    VirtualDesktop desktop;
    desktop.setScreenSize(screen);
    const QString error = desktop.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(X11Input().screenSize(), screen);
    // The colour the program's menu paints its highlighted entry with, the
    // same on every display of this style.
    if (!m_probed) {
        m_highlight.probe("tst_traymenumany");
        m_probed = true;
    }

    const std::unique_ptr<HelperProcess> helper = startHelper();
    QVERIFY2(helper && helper->waitForIcon(), "the tray icon did not appear");
    // The first refresh, 3 s after start, lists every drive; one more tick.
    QTest::qWait(qMax(0, int(6500 - helper->iconShownFor())));

    QString menu = openMenu(*helper);
    QVERIFY2(!menu.isEmpty(), "the menu did not open");
    const QRect whole(QPoint(0, 0), screen);
    QRect shown = HelperProcess::geometry(menu);
    QVERIFY2(whole.contains(shown), qPrintable(describe(shown)));
    // One column as tall as the screen, not columns as wide as it.
    QVERIFY2(shown.height() >= screen.height() - 30, qPrintable(describe(shown)));
    QVERIFY2(shown.width() <= screen.width() / 2 + 40, qPrintable(describe(shown)));
    const QString shot = QStringLiteral(KIVVLE_ARTEFACT_DIR "/tst_traymenumany-%1x%2.png")
                             .arg(screen.width()).arg(screen.height());
    QVERIFY(QDir().mkpath(QStringLiteral(KIVVLE_ARTEFACT_DIR)));
    QVERIFY(VirtualDesktop::screenshot(shot));
    qInfo("menu screenshot: %s", qPrintable(shot));

    // Where an entry is highlighted: at the top, at the bottom, above another.
    const auto top = [](QRect row) { return row.top() < 40; };
    const auto bottom = [&menu](QRect row) { return row.bottom() > HelperProcess::geometry(menu).height() - 40; };
    const auto above = [](QRect other) { return [other](QRect row) { return row.bottom() <= other.top() + 2; }; };

    // Nothing highlighted: Up goes to "Quit" and shows it; once more, "Preferences...".
    movePointerOff(menu);
    QTRY_VERIFY2_WITH_TIMEOUT(m_highlight.row(menu).isEmpty(), "an entry is highlighted before any key", 3000);
    HelperProcess::keys({QStringLiteral("Up")});
    QRect quit;
    QVERIFY(highlightShown(menu, QStringLiteral("\"Quit\" after Up"), &quit, bottom));
    HelperProcess::keys({QStringLiteral("Up")});
    QRect row;
    QVERIFY(highlightShown(menu, QStringLiteral("\"Preferences...\""), &row, above(quit)));
    QVERIFY(X11Input().click(menu, row.center(), 1));
    QTRY_VERIFY2_WITH_TIMEOUT(!helper->otherWindows().contains(menu), "the menu did not close", 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!launches().isEmpty(), 10000);
    QCOMPARE(launches(), (QList<QStringList>{{QStringLiteral("-p")}}));

    // Home, then Up from the first entry round to "Quit"; two more Up: the last drive.
    menu = openMenu(*helper);
    QVERIFY2(!menu.isEmpty(), "the menu did not open again");
    movePointerOff(menu);
    HelperProcess::keys({QStringLiteral("Home")});
    QVERIFY(highlightShown(menu, QStringLiteral("the first drive after Home"), &row, top));
    HelperProcess::keys({QStringLiteral("Up")});
    QVERIFY(highlightShown(menu, QStringLiteral("\"Quit\" after Up from the first"), &quit, bottom));
    HelperProcess::keys({QStringLiteral("Up")});
    QRect preferences;
    QVERIFY(highlightShown(menu, QStringLiteral("\"Preferences...\""), &preferences, above(quit)));
    HelperProcess::keys({QStringLiteral("Up")});
    QVERIFY(highlightShown(menu, QStringLiteral("the last drive"), &row, above(preferences)));
    HelperProcess::keys({QStringLiteral("Return")});
    QTRY_VERIFY2_WITH_TIMEOUT(!helper->otherWindows().contains(menu), "the menu did not close", 10000);
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 2, 10000);
    QCOMPARE(launches().constLast(), QStringList{QStringLiteral("-d ") + m_mountPoints.constLast() + u'/'});

    // End shows "Quit" too; Home goes back to the top.
    menu = openMenu(*helper);
    QVERIFY2(!menu.isEmpty(), "the menu did not open a third time");
    movePointerOff(menu);
    HelperProcess::keys({QStringLiteral("End")});
    QVERIFY(highlightShown(menu, QStringLiteral("\"Quit\" after End"), &row, bottom));
    HelperProcess::keys({QStringLiteral("Home")});
    QVERIFY(highlightShown(menu, QStringLiteral("the first drive after Home"), &row, top));

    // The pointer on the scroll arrow at the bottom scrolls the menu to its
    // end (an entry each 50 ms); there the arrow goes, the pointer rests on
    // the last row, "Quit", and a move highlights it. Moves along the arrow
    // until then keep it scrolling, however busy the machine.
    shown = HelperProcess::geometry(menu);
    QElapsedTimer scrolling;
    scrolling.start();
    int move = 0;
    const bool atTheEnd = QTest::qWaitFor([&] {
        X11Input().movePointer(menu, QPoint(shown.width() / 2 + (move++ % 2) * 4, shown.height() - 4));
        QTest::qWait(500);
        row = m_highlight.row(menu);
        return !row.isEmpty();
    }, 90000);
    QVERIFY2(atTheEnd, "the pointer on the scroll arrow did not scroll to the end");
    qInfo("scrolled to the end in %lld ms", scrolling.elapsed());
    QVERIFY2(bottom(row), qPrintable(describe(row)));
    const QString scrolled = QStringLiteral(KIVVLE_ARTEFACT_DIR "/tst_traymenumany-%1x%2-scrolled.png")
                                 .arg(screen.width()).arg(screen.height());
    QVERIFY(VirtualDesktop::screenshot(scrolled));
    QVERIFY(X11Input().click(menu, row.center(), 1));
    QVERIFY2(helper->waitForExit(), "the program did not end");
    QCOMPARE(helper->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper->process().exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launches().constLast(), QStringList{QStringLiteral("-q")});
}

// The menu a StatusNotifierItem host draws holds the same entries, on the
// same small screen: every drive once, no two labels alike, each showing
// the end of its mount point.
void TestTrayMenuMany::exportedLabelsToldApart()
{
    SniSession session(SniSession::Kind::X11);
    session.setScreenSize(QSize(800, 600));
    const QString error = session.start(m_dir->filePath(QStringLiteral("session")));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const std::unique_ptr<HelperProcess> helper = startHelper(session.environment());
    QVERIFY2(helper, "the program did not start");
    const QString item = session.waitForItem(helper->process());
    QVERIFY2(!item.isEmpty(), "no item registered");

    // The machine's own drives (the root) come first, then ours.
    QList<Sni::MenuEntry> entries;
    QStringList ours;
    const auto listed = [&] {
        bool ok = false;
        entries = Sni::menuLayout(session.bus(), item, &ok);
        ours.clear();
        for (const Sni::MenuEntry &entry : std::as_const(entries)) {
            if (entry.label.startsWith(Label + QStringLiteral(" (")))
                ours << entry.label;
        }
        return ok && ours.size() == DriveCount;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(listed(), qPrintable(Sni::describe(entries).left(2000)), 30000);
    QSet<QString> labels;
    for (int i = 0; i < DriveCount; ++i) {
        const QString &label = ours.at(i);
        QVERIFY2(!labels.contains(label), qPrintable(QStringLiteral("twice: ") + label));
        labels.insert(label);
        QVERIFY2(label.contains(mountName(i + 1) + QStringLiteral(")  (")), qPrintable(label));
        QVERIFY2(label.endsWith(QStringLiteral(" free)")), qPrintable(label));
        // Shortened: the whole mount point would not fit half the screen.
        QVERIFY2(label.contains(QChar(0x2026)), qPrintable(label));
    }
    qInfo("exported, e.g.: %s", qPrintable(ours.constFirst()));
    QVERIFY(entries.size() >= 4);
    QCOMPARE(entries.at(entries.size() - 3).label, QStringLiteral("Preferences..."));
    QCOMPARE(entries.constLast().label, QStringLiteral("Quit"));
    QCOMPARE(helper->handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(helper->waitForExit(), "the program did not end");
    QCOMPARE(helper->process().exitCode(), 0);
}

QTEST_APPLESS_MAIN(TestTrayMenuMany)

#include "tst_traymenumany.moc"
