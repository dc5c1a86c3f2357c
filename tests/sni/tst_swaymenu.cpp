// The menu on sway: swaybar draws no menus; on a right click it asks the
// program to show its own at the icon (ContextMenu), and the program opens it
// beside the bar. The real program in a headless sway with XWayland and
// swaybar as the only tray, real clicks (a virtual pointer) and keys (a
// virtual keyboard), the screen read with grim.
#include "drivetexts.h"
#include "fakesway.h"
#include "helperprocess.h"
#include "imagedistance.h"
#include "launchrecords.h"
#include "menuhighlight.h"
#include "snitestbase.h"

#include "sessiontools.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <unistd.h>

#include <functional>
#include <memory>

namespace {

const QString OkLabel = QStringLiteral("SwayOk");
constexpr int Tick = 3000;
constexpr int Slack = 2000;
// swaybar's only item sits at the bar's right end; the bar is 24 px high.
const QPoint Icon(1011, 12);
const QRect Bar(0, 0, 1024, 24);
// Where no menu opened at the icon reaches.
const QRect FarFromIcon(0, 30, 500, 700);
// The bar's empty middle.
const QPoint OnTheBar(300, 12);
// Where the pointer rests while the screen is compared (sway draws it).
const QPoint Parked(800, 600);

// How a row ends the open menu.
enum class Ending {
    Escape,
    ClickElsewhere,
    ClickBar,
    KeysPreferences,
    KeysDrive,
    PointerDrive,
    PointerQuit,
    IconRightClick,
    IconLeftClick,
    // A left click on the icon closes it, and a second one later starts Kivvle.
    IconLeftClickThenAnother,
};
// How a row closes the menu with the icon.
enum class OnTheIcon { RightClick, LeftClick, HostActivate };

} // namespace

Q_DECLARE_METATYPE(Ending)
Q_DECLARE_METATYPE(OnTheIcon)

class TestSwayMenu : public SniTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void everyEntryShown();
    void iconClosesIt_data();
    void iconClosesIt();
    void opensBesideTheBar_data();
    void opensBesideTheBar();
    void nativeWayland_data();
    void nativeWayland();
    void swayNeverAnswers_data();
    void swayNeverAnswers();
    void otherSessions_data();
    void otherSessions();

private:
    // The visible window sway shows for a process, whether it floats and
    // whether it has the focus.
    QRect swayWindow(qint64 pid, bool *floating = nullptr, bool *focused = nullptr) const;
    // Opens the menu with a right click on the icon; the menu's window.
    QString openMenu();
    // The entry the open menu shows highlighted, in screen coordinates.
    QRect highlighted(const QString &menu) const;
    QList<Sni::MenuEntry> pickable() const;
    // The program running at that scale (QT_SCALE_FACTOR), started anew if
    // need be; false when it did not come up with its menu.
    bool programAtScale(int scale);
    // The program's own menu closes, stays closed, and nothing has started.
    void closesAndStartsNothing();
    // Empty when the open menu lies beside the bar and off the point, else where it is.
    static QString besideTheBar(const QRect &menu, QPoint clicked, const QRect &bar = Bar);

    MenuHighlight m_highlight;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_item;
    int m_scale = 1;
    // The program runs on Wayland itself (QT_QPA_PLATFORM=wayland).
    bool m_native = false;
    // The session's bar edge and output scale.
    bool m_bottom = false;
    int m_outputScale = 1;
    qsizetype m_accounted = 0;
};

void TestSwayMenu::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    m_highlight.probe("tst_swaymenu");
    const QString prepared = setUpDrivesAndProgram(QStringLiteral("kivvle-swaymenu"), {OkLabel, QString()},
                                                   {QStringLiteral("SwayLow"), QString()});
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    // swaybar alone, as sway starts it: it is the watcher too.
    m_session = std::make_unique<SniSession>(sessionKind());
    const QString error = m_session->start(m_dir->filePath(QStringLiteral("session")), SniSession::Part::Host);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_helper = startProgram(QStringLiteral("menu"), false);
    QVERIFY(m_helper);
    m_item = waitForItem(*m_helper);
    QVERIFY2(!m_item.isEmpty(), "the program registered no item");
    QTRY_VERIFY2_WITH_TIMEOUT(m_session->oneItemDrawn(), "swaybar does not draw the item", 10000);
    // The menu as the first tick fills it.
    QTRY_VERIFY_WITH_TIMEOUT(pickable().size() >= 4, Tick + Slack + 5000);
}

void TestSwayMenu::init()
{
    const QString ended = m_session->endedParts();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
    QVERIFY2(programMenu().isEmpty(), "a menu is open already");
}

void TestSwayMenu::cleanupTestCase()
{
    if (m_helper)
        m_helper->quit();
    m_helper.reset();
    m_volumes.reset();
    m_session.reset();
    m_dir.reset();
}

QList<Sni::MenuEntry> TestSwayMenu::pickable() const
{
    QList<Sni::MenuEntry> entries = Sni::menuLayout(m_session->bus(), m_item);
    entries.removeIf([](const Sni::MenuEntry &entry) { return entry.type == u"separator"; });
    return entries;
}

bool TestSwayMenu::programAtScale(int scale)
{
    if (m_helper && m_helper->process().state() == QProcess::Running && m_scale == scale && !m_native)
        return true;
    if (m_helper)
        m_helper->quit();
    m_native = false;
    QHash<QString, QString> extra;
    if (scale != 1)
        extra.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    m_helper = startProgram(QStringLiteral("scale %1").arg(scale), false, extra);
    if (!m_helper)
        return false;
    m_scale = scale;
    m_item = waitForItem(*m_helper);
    return !m_item.isEmpty()
           && VirtualDesktop::waitFor([this] { return pickable().size() >= 4; }, Tick + Slack + 5000);
}

QString TestSwayMenu::besideTheBar(const QRect &menu, QPoint clicked, const QRect &bar)
{
    // Off the bar, yet along it.
    const bool along = menu.top() > bar.bottom() ? menu.top() - bar.bottom() <= 8 : bar.top() - menu.bottom() <= 8;
    if (!menu.contains(clicked) && !menu.intersects(bar) && along)
        return {};
    return QStringLiteral("the menu opened at %1,%2 %3x%4, the click at %5,%6")
        .arg(menu.x()).arg(menu.y()).arg(menu.width()).arg(menu.height()).arg(clicked.x()).arg(clicked.y());
}

QString TestSwayMenu::openMenu()
{
    if (!m_session->clickItem(3))
        return {};
    QString menu;
    VirtualDesktop::waitFor([&] { return !(menu = programMenu()).isEmpty(); }, 10000);
    // Keys go where sway puts the focus once it maps the menu, before its
    // first frame shows it: wait for the screen to show it (a light menu on
    // the dark desktop).
    const auto shown = [&] {
        const QImage image = m_session->screenImage(m_session->windowGeometry(menu));
        qint64 light = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                light += qGray(image.pixel(x, y)) > 180;
        }
        return !image.isNull() && light * 2 > qint64(image.width()) * image.height();
    };
    if (!menu.isEmpty() && !VirtualDesktop::waitFor(shown, 10000))
        return {};
    // Off the menu, so that only keys move the highlight.
    if (!menu.isEmpty() && !m_session->movePointer(Parked))
        return {};
    return menu;
}

QRect TestSwayMenu::highlighted(const QString &menu) const
{
    const QRect area = m_session->windowGeometry(menu);
    const QRect row = m_highlight.rowIn(m_session->screenImage(area));
    return row.isEmpty() ? row : row.translated(area.topLeft());
}

// The menu that opens holds the program's entries, each reachable in order.
void TestSwayMenu::everyEntryShown()
{
    const QList<Sni::MenuEntry> entries = pickable();
    const QString menu = openMenu();
    QVERIFY2(!menu.isEmpty(), "no menu opened");
    // Closed before the next test looks for an open menu.
    const auto close = qScopeGuard([&] {
        m_session->keys({QStringLiteral("Escape")});
        VirtualDesktop::waitFor([&] { return programMenu().isEmpty(); }, 10000);
    });
    QList<QRect> rows;
    for (qsizetype i = 0; i <= entries.size(); ++i) {
        QVERIFY(m_session->keys({QStringLiteral("Down")}));
        QRect row;
        QTRY_VERIFY2_WITH_TIMEOUT((!(row = highlighted(menu)).isEmpty() && !rows.contains(row))
                                      || (i == entries.size() && row == rows.value(0)),
                                  qPrintable(QStringLiteral("Down %1 times").arg(i + 1)), 5000);
        if (i < entries.size()) {
            QVERIFY2(rows.isEmpty() || row.top() > rows.constLast().bottom(), "the rows are not in order");
            rows << row;
        }
    }
    // One row per entry, and one more Down wraps to the first.
    QCOMPARE(rows.size(), entries.size());
}

void TestSwayMenu::iconClosesIt_data()
{
    QTest::addColumn<int>("scale");
    QTest::addColumn<OnTheIcon>("how");
    QTest::addColumn<QPoint>("at");
    // What swaybar calls for a left click on the icon when it gets the click.
    QTest::addRow("the host's Activate") << 1 << OnTheIcon::HostActivate << Icon;
    // swaybar's icon fills the bar's height at its right end.
    for (const int scale : {1, 2}) {
        for (const int y : {2, 7, 12, 17, 22})
            QTest::addRow("scale %d, a right click %d px down the icon", scale, y) << scale << OnTheIcon::RightClick
                                                                                << QPoint(Icon.x(), y);
        QTest::addRow("scale %d, a right click at the icon's left edge", scale) << scale << OnTheIcon::RightClick
                                                                              << QPoint(1002, 20);
        QTest::addRow("scale %d, a right click at the icon's right edge", scale) << scale << OnTheIcon::RightClick
                                                                               << QPoint(1021, 4);
        QTest::addRow("scale %d, a left click on the icon", scale) << scale << OnTheIcon::LeftClick << Icon;
        QTest::addRow("scale %d, a left click low on the icon", scale) << scale << OnTheIcon::LeftClick
                                                                     << QPoint(1008, 21);
    }
}

// A second click on the icon, anywhere on it, closes the menu and starts
// nothing: the menu opened beside the bar, so no entry lies under the icon.
void TestSwayMenu::iconClosesIt()
{
    QFETCH(int, scale);
    QFETCH(OnTheIcon, how);
    QFETCH(QPoint, at);
    QVERIFY2(programAtScale(scale), "the program did not start with its menu");
    const QString menu = openMenu();
    QVERIFY2(!menu.isEmpty(), "no menu opened");
    const QRect area = m_session->windowGeometry(menu);
    const QString placed = besideTheBar(area, Icon);
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    QVERIFY2(!area.contains(at), qPrintable(QStringLiteral("the click at %1,%2 is on the menu").arg(at.x()).arg(at.y())));

    switch (how) {
    case OnTheIcon::RightClick:
        QVERIFY(m_session->click(at, 3));
        break;
    case OnTheIcon::LeftClick:
        QVERIFY(m_session->click(at, 1));
        break;
    case OnTheIcon::HostActivate:
        QVERIFY(Sni::callItem(m_session->bus(), m_item, QStringLiteral("Activate"), {at.x(), at.y()}));
        break;
    }
    closesAndStartsNothing();
    if (QTest::currentTestFailed())
        return;
    // The icon still works: the next right click opens the menu again.
    QVERIFY(m_session->movePointer(Parked));
}

void TestSwayMenu::closesAndStartsNothing()
{
    QTRY_VERIFY2_WITH_TIMEOUT(programMenu().isEmpty(), "the menu did not close", 10000);
    // Closed for good: the host's call for the click does not open it again.
    QTest::qWait(500);
    QVERIFY2(programMenu().isEmpty(), "the menu opened again");
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(m_accounted)), QList<QStringList>());
}

void TestSwayMenu::opensBesideTheBar_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QList<QStringList>>("expected");
    QTest::addRow("Escape closes it") << Ending::Escape << QList<QStringList>();
    QTest::addRow("a click elsewhere closes it") << Ending::ClickElsewhere << QList<QStringList>();
    QTest::addRow("a right click on the bar closes it") << Ending::ClickBar << QList<QStringList>();
    QTest::addRow("keys choose Preferences...") << Ending::KeysPreferences
                                                << QList<QStringList>{{QStringLiteral("-p")}};
    QTest::addRow("Down and Return choose a drive") << Ending::KeysDrive << QList<QStringList>{{}};
    QTest::addRow("the pointer chooses a drive") << Ending::PointerDrive << QList<QStringList>{{}};
    // Last: it ends the program.
    QTest::addRow("the pointer chooses Quit") << Ending::PointerQuit << QList<QStringList>{{QStringLiteral("-q")}};
}

void TestSwayMenu::opensBesideTheBar()
{
    QFETCH(Ending, ending);
    QFETCH(QList<QStringList>, expected);
    if (ending == Ending::PointerDrive || ending == Ending::KeysDrive)
        expected = {{QStringLiteral("-d ") + m_okMount + u'/'}};
    const auto accounted = qScopeGuard([&] { m_accounted += expected.size(); });
    QVERIFY2(programAtScale(1), "the program did not start with its menu");

    const QRect screen(QPoint(0, 0), m_session->screenSize());
    QVERIFY(m_session->movePointer(Parked));
    const QImage before = m_session->screenImage(screen);
    const QString menu = openMenu();
    QVERIFY2(!menu.isEmpty(), "no menu opened");

    // Below the bar at the icon, and drawn there; the rest of the screen
    // shows what it did.
    const QRect area = m_session->windowGeometry(menu);
    const QString placed = besideTheBar(area, Icon);
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    const QImage open = m_session->screenImage(screen);
    QVERIFY2(imageDistance(open.copy(area), before.copy(area)) > area.width() * area.height() * 3 * 16,
             "the screen does not show the menu");
    QCOMPARE(imageDistance(open.copy(FarFromIcon), before.copy(FarFromIcon)), 0);

    // Up from the bottom: Quit, Preferences..., then the drives upwards.
    // One key at a time, each seen to move the highlight one row up: a busy
    // program may not have handled the last key when the screen is read.
    const auto upTo = [&](int up) {
        QRect row;
        for (int i = 0; i < up; ++i) {
            const QRect below = row;
            if (!m_session->keys({QStringLiteral("Up")})
                || !VirtualDesktop::waitFor([&] {
                       row = highlighted(menu);
                       return !row.isEmpty() && (below.isEmpty() || row.bottom() < below.top());
                   }, 5000))
                return QRect();
        }
        return row;
    };
    switch (ending) {
    case Ending::Escape:
        QVERIFY(m_session->keys({QStringLiteral("Escape")}));
        break;
    case Ending::ClickElsewhere:
        QVERIFY(m_session->click(FarFromIcon.center(), 1));
        break;
    case Ending::ClickBar:
        QVERIFY(m_session->click(OnTheBar, 3));
        break;
    case Ending::KeysPreferences:
        QVERIFY(m_session->keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")}));
        break;
    case Ending::KeysDrive: {
        int position = 0;
        const QString wanted = DriveEntryText(OkLabel, m_okMount);
        QVERIFY2(Sni::entryFor(pickable(), wanted, &position) >= 0, qPrintable(wanted));
        QVERIFY(m_session->keys(QStringList(position, QStringLiteral("Down")) << QStringLiteral("Return")));
        break;
    }
    case Ending::PointerDrive:
    case Ending::PointerQuit: {
        const QList<Sni::MenuEntry> entries = pickable();
        int position = 0;
        const QString wanted = ending == Ending::PointerQuit ? QStringLiteral("Quit") : DriveEntryText(OkLabel, m_okMount);
        QVERIFY2(Sni::entryFor(entries, wanted, &position) >= 0, qPrintable(wanted + QStringLiteral(" not in ")
                                                                              + Sni::describe(entries)));
        const QRect row = upTo(int(entries.size()) - position + 1);
        QVERIFY2(!row.isEmpty(), "no entry highlighted");
        QVERIFY(m_session->click(row.center(), 1));
        break;
    }
    default:
        QFAIL("not a row of this test");
    }

    if (ending == Ending::PointerQuit) {
        QVERIFY2(m_helper->process().waitForFinished(20000), "the program did not end");
        QCOMPARE(m_helper->process().exitCode(), 0);
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(programMenu().isEmpty(), "the menu did not close", 10000);
        // Closed for good, and the screen is as it was.
        QTest::qWait(500);
        QVERIFY2(programMenu().isEmpty(), "the menu opened again");
        QVERIFY(m_session->movePointer(Parked));
        // (Below the bar: the icon may change its image meanwhile.)
        const QRect below = area.intersected(QRect(0, 24, screen.width(), screen.height()));
        QTRY_COMPARE_WITH_TIMEOUT(imageDistance(m_session->screenImage(below), before.copy(below)), 0, 5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_records).size() >= m_accounted + expected.size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(m_accounted)), expected);
}

QRect TestSwayMenu::swayWindow(qint64 pid, bool *floating, bool *focused) const
{
    const QJsonObject tree = QJsonDocument::fromJson(SessionTools::runClient(m_session->environment(), QStringLiteral("swaymsg"),
                                                                             {QStringLiteral("-t"), QStringLiteral("get_tree"),
                                                                              QStringLiteral("-r")},
                                                                             nullptr, 10000))
                                 .object();
    QRect found;
    const std::function<void(const QJsonObject &)> visit = [&](const QJsonObject &node) {
        if (node.value(QStringLiteral("pid")).toInteger() == pid && node.value(QStringLiteral("visible")).toBool()) {
            const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
            found = QRect(rect.value(QStringLiteral("x")).toInt(), rect.value(QStringLiteral("y")).toInt(),
                          rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt());
            if (floating)
                *floating = node.value(QStringLiteral("type")).toString() == u"floating_con";
            if (focused)
                *focused = node.value(QStringLiteral("focused")).toBool();
        }
        for (const QString &children : {QStringLiteral("nodes"), QStringLiteral("floating_nodes")}) {
            const QJsonArray nodes = node.value(children).toArray();
            for (const QJsonValue &child : nodes)
                visit(child.toObject());
        }
    };
    visit(tree);
    return found;
}

void TestSwayMenu::nativeWayland_data()
{
    QTest::addColumn<Ending>("ending");
    // A window of another program fills the workspace, and the pointer
    // rests on the menu until it leaves it for the icon, as a user's does.
    QTest::addColumn<bool>("otherWindow");
    QTest::addColumn<QList<QStringList>>("expected");
    QTest::addRow("Escape closes it") << Ending::Escape << false << QList<QStringList>();
    QTest::addRow("a click elsewhere closes it") << Ending::ClickElsewhere << false << QList<QStringList>();
    QTest::addRow("keys choose Preferences...") << Ending::KeysPreferences << false
                                                << QList<QStringList>{{QStringLiteral("-p")}};
    // Alone on the desktop the menu keeps the focus until swaybar's call
    // for the click closes it. Beside another window the pointer, on its
    // quick way from the menu to the icon, crosses that window, which takes
    // the focus (sway's focus follows the mouse): the menu closes just
    // before the click, and swaybar's call for the click comes after.
    for (const bool other : {false, true}) {
        const char *where = other ? "beside another window" : "alone";
        QTest::addRow("%s: a right click on the icon closes it", where) << Ending::IconRightClick << other
                                                                       << QList<QStringList>();
        QTest::addRow("%s: a left click on the icon closes it", where) << Ending::IconLeftClick << other
                                                                      << QList<QStringList>();
    }
    QTest::addRow("beside another window: a left click a second after the closing one starts Kivvle")
        << Ending::IconLeftClickThenAnother << true << QList<QStringList>{{}};
}

// A program told to run on Wayland itself (QT_QPA_PLATFORM=wayland, as some
// sway users set for every Qt program) cannot place its menu: it opens as a
// floating window where sway puts it, and still closes and works as a menu.
void TestSwayMenu::nativeWayland()
{
    QFETCH(Ending, ending);
    QFETCH(bool, otherWindow);
    QFETCH(QList<QStringList>, expected);
    const auto accounted = qScopeGuard([&] { m_accounted += expected.size(); });
    if (!m_helper || m_helper->process().state() != QProcess::Running || !m_native) {
        if (m_helper)
            m_helper->quit();
        m_native = true;
        m_helper = startProgram(QStringLiteral("native"), false, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland")}});
        QVERIFY(m_helper);
        m_item = waitForItem(*m_helper);
        QVERIFY(!m_item.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(pickable().size() >= 4, Tick + Slack + 5000);
    }
    const qint64 pid = m_helper->process().processId();
    QVERIFY2(swayWindow(pid).isEmpty(), "a window of the program shows already");
    // Every start so far written (a row that failed may have made one more).
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    m_accounted = readLaunchRecords(m_records).size();

    // A terminal (foot, a Wayland client), tiled over the whole workspace.
    QProcess other;
    const auto endOther = qScopeGuard([&] {
        if (other.state() == QProcess::NotRunning)
            return;
        other.kill();
        other.waitForFinished(10000);
    });
    if (otherWindow) {
        other.setProcessEnvironment(m_session->environment());
        other.setProgram(QStringLiteral("foot"));
        // cat ends when foot does and closes its terminal.
        other.setArguments({QStringLiteral("--app-id=kivvle-test-other"), QStringLiteral("cat")});
        other.setStandardOutputFile(QProcess::nullDevice());
        other.setStandardErrorFile(QProcess::nullDevice());
        other.start();
        QVERIFY2(other.waitForStarted(10000), "foot did not start (is the foot package installed?)");
        // Shown and focused, before the menu takes the focus from it.
        bool focused = false;
        QTRY_VERIFY2_WITH_TIMEOUT(!swayWindow(other.processId(), nullptr, &focused).isEmpty() && focused,
                                  "foot shows no focused window", 20000);
    }

    const bool onTheIcon = ending == Ending::IconRightClick || ending == Ending::IconLeftClick
                           || ending == Ending::IconLeftClickThenAnother;
    bool floating = false;
    QRect area;
    // Closed before the next row, however this one ends.
    const auto close = qScopeGuard([&] {
        if (!swayWindow(pid).isEmpty() && m_session->keys({QStringLiteral("Escape")}))
            VirtualDesktop::waitFor([&] { return swayWindow(pid).isEmpty(); }, 10000);
    });
    // Just after the menu maps beside another window, sway hands the focus
    // to that window and back within a few milliseconds; on a loaded
    // machine Qt may see the program lose it, and closes the menu at once.
    // That menu never was the open menu a user clicks the icon to close:
    // open it again (a few times at most) until it stays open with the focus.
    for (int attempt = 0;; ++attempt) {
        QVERIFY(m_session->clickItem(3));
        QTRY_VERIFY2_WITH_TIMEOUT(!(area = swayWindow(pid, &floating)).isEmpty(), "no menu opened", 10000);
        // (Parked lies on the other window, whose focus would close the menu.)
        QVERIFY(m_session->movePointer(onTheIcon ? area.center() : Parked));
        if (!otherWindow)
            break;
        bool focused = false;
        QRect now;
        QTRY_VERIFY_WITH_TIMEOUT((now = swayWindow(pid, nullptr, &focused)).isEmpty() || focused, 10000);
        if (!now.isEmpty())
            break;
        qInfo("attempt %d: the menu closed as it opened beside the other window", attempt + 1);
        QVERIFY2(attempt < 3, "the menu beside another window never stayed open");
    }
    QVERIFY2(floating, "the menu is tiled");
    if (onTheIcon)
        QVERIFY(!area.contains(m_session->itemPoint()));
    switch (ending) {
    case Ending::Escape:
        QVERIFY(m_session->keys({QStringLiteral("Escape")}));
        break;
    case Ending::ClickElsewhere: {
        // Off the menu, where sway centres it.
        const QPoint elsewhere(area.left() > 40 ? 20 : area.right() + 20, 700);
        QVERIFY(m_session->click(elsewhere, 1));
        break;
    }
    case Ending::KeysPreferences:
        QVERIFY(m_session->keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")}));
        break;
    case Ending::IconRightClick:
        QVERIFY(m_session->click(m_session->itemPoint(), 3));
        break;
    case Ending::IconLeftClick:
    case Ending::IconLeftClickThenAnother:
        QVERIFY(m_session->click(m_session->itemPoint(), 1));
        break;
    default:
        QFAIL("not a row of this test");
    }
    QTRY_VERIFY2_WITH_TIMEOUT(swayWindow(pid).isEmpty(), "the menu did not close", 10000);
    if (onTheIcon) {
        // Closed for good: swaybar's call for the click does not open it
        // again (its call comes some 20 ms after the menu closed).
        QTest::qWait(1000);
        QVERIFY2(swayWindow(pid).isEmpty(), "the menu opened again");
        QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
        QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(m_accounted)), QList<QStringList>());
    }
    if (ending == Ending::IconLeftClickThenAnother) {
        // A separate click, a second after the menu closed, is the user's next one.
        QVERIFY(m_session->click(m_session->itemPoint(), 1));
    }
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_records).size() >= m_accounted + expected.size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(m_accounted)), expected);
    QVERIFY2(swayWindow(pid).isEmpty(), "a menu opened");
}

void TestSwayMenu::swayNeverAnswers_data()
{
    QTest::addColumn<bool>("leftClick");
    QTest::addRow("the menu opens after its wait") << false;
    // The host's Activate, as for a left click on the icon.
    QTest::addRow("a left click while it waits drops it") << true;
}

// A sway that takes the question where its bars are and never answers: the
// program goes on answering a host meanwhile; the menu waits no longer than
// its bound, then opens as where no bar is known, below the point (over the
// bar), off the icon, and the question given up on is closed. A left click
// on the icon while it waits is the user closing the menu before it showed:
// no menu stays open, and nothing starts.
void TestSwayMenu::swayNeverAnswers()
{
    QFETCH(bool, leftClick);
    enum : quint32 { GetWorkspaces = 1, GetOutputs = 3, GetBarConfig = 6, GetConfig = 9 };
    if (m_helper)
        m_helper->quit();
    m_helper.reset();
    // The next test starts a program of its own.
    const auto ended = qScopeGuard([&] {
        if (m_helper)
            m_helper->quit();
        m_helper.reset();
    });
    // It answers the question at start as sway does for one swaybar.
    FakeSway::Replies replies;
    replies.insert({GetBarConfig, {}}, QByteArrayLiteral("[\"bar-0\"]"));
    replies.insert({GetBarConfig, QByteArrayLiteral("bar-0")}, QByteArrayLiteral("{\"id\":\"bar-0\"}"));
    replies.insert({GetConfig, {}}, QByteArrayLiteral("{\"config\":\"bar {\\n}\\n\"}"));
    const QString socket = m_dir->filePath(QStringLiteral("silent-sway.sock"));
    FakeSway sway(socket, replies);
    QVERIFY(sway.isListening());
    m_helper = startProgram(QStringLiteral("silent sway"), false, {{QStringLiteral("SWAYSOCK"), socket}});
    QVERIFY(m_helper);
    m_item = waitForItem(*m_helper);
    QVERIFY(!m_item.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(pickable().size() >= 4, Tick + Slack + 5000);
    QCOMPARE(sway.asked(), (QList<quint32>{GetBarConfig, GetBarConfig, GetConfig}));
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    m_accounted = readLaunchRecords(m_records).size();
    const auto close = qScopeGuard([&] {
        if (!programMenu().isEmpty() && m_session->keys({QStringLiteral("Escape")}))
            VirtualDesktop::waitFor([&] { return programMenu().isEmpty(); }, 10000);
    });

    QElapsedTimer took;
    took.start();
    QVERIFY(m_session->clickItem(3));
    QVERIFY2(VirtualDesktop::waitFor([&] { return sway.asked().size() >= 5; }, 10000), "sway was not asked");
    QCOMPARE(sway.asked().mid(3), (QList<quint32>{GetOutputs, GetWorkspaces}));
    const qint64 asked = took.elapsed();
    QElapsedTimer call;
    call.start();
    if (leftClick) {
        // (Should it come only after the wait, it closes the menu that opened.)
        QVERIFY(Sni::callItem(m_session->bus(), m_item, QStringLiteral("Activate"), {Icon.x(), Icon.y()}));
        qInfo("sway asked %lld ms after the click; the host's Activate answered in %lld ms", asked, call.elapsed());
        // The start's connection, and the question given up on.
        QTRY_COMPARE_WITH_TIMEOUT(sway.hangUps(), 2, 10000);
        closesAndStartsNothing();
        return;
    }
    // While its question is out the program still answers a host.
    QCOMPARE(Sni::toolTip(m_session->bus(), m_item).title, QStringLiteral("Kivvle"));
    const qint64 answered = call.elapsed();
    QString menu;
    QVERIFY2(VirtualDesktop::waitFor([&] { return !(menu = programMenu()).isEmpty(); }, 10000), "no menu opened");
    qInfo("sway asked %lld ms after the click; a host's call answered meanwhile in %lld ms; the menu "
          "mapped %lld ms after the click, sway never answering",
          asked, answered, took.elapsed());
    QTRY_COMPARE_WITH_TIMEOUT(sway.hangUps(), 2, 10000);
    const QRect area = m_session->windowGeometry(menu);
    QVERIFY2(area.top() < Bar.bottom() && !area.contains(Icon),
             qPrintable(QStringLiteral("the menu opened at %1,%2 %3x%4")
                            .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())));
}

void TestSwayMenu::otherSessions_data()
{
    QTest::addColumn<bool>("bottom");
    QTest::addColumn<int>("outputScale");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("height");
    for (const int y : {2, 12, 21})
        QTest::addRow("bar at the bottom, a second right click %d px down the icon", y) << true << 1 << 3 << y;
    QTest::addRow("bar at the bottom, a left click on the icon") << true << 1 << 1 << 12;
    for (const int y : {2, 7, 12, 17, 22})
        QTest::addRow("output scale 2, a second right click %d px down the icon", y) << false << 2 << 3 << y;
    QTest::addRow("output scale 2, a left click on the icon") << false << 2 << 1 << 12;
}

// With swaybar along the bottom the menu opens above it; with the output at
// scale 2 (XWayland's windows doubled by sway) below it as at scale 1. A
// click on the icon closes it and starts nothing.
void TestSwayMenu::otherSessions()
{
    QFETCH(bool, bottom);
    QFETCH(int, outputScale);
    QFETCH(int, button);
    QFETCH(int, height);
    if (m_bottom != bottom || m_outputScale != outputScale) {
        if (m_helper)
            m_helper->quit();
        m_helper.reset();
        m_session.reset();
        m_session = std::make_unique<SniSession>(sessionKind());
        m_session->setBarAtBottom(bottom);
        m_session->setOutputScale(outputScale);
        m_bottom = bottom;
        m_outputScale = outputScale;
        const QString error = m_session->start(
            m_dir->filePath(QStringLiteral("session-%1-%2").arg(bottom ? QLatin1String("bottom") : QLatin1String("top")).arg(outputScale)),
            SniSession::Part::Host);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(m_session->barArea() != Bar || !bottom, "the bar is not at the bottom");
    }
    QVERIFY2(programAtScale(1), "the program did not start with its menu");
    const QString menu = openMenu();
    QVERIFY2(!menu.isEmpty(), "no menu opened");
    const QRect bar = m_session->barArea();
    const QPoint at(m_session->itemPoint().x(), bar.top() + height);
    const QRect area = m_session->windowGeometry(menu);
    const QString placed = besideTheBar(area, m_session->itemPoint(), bar);
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    QVERIFY(!area.contains(at));

    QVERIFY(m_session->click(at, button));
    closesAndStartsNothing();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_session->movePointer(Parked));
}

QTEST_GUILESS_MAIN(TestSwayMenu)

#include "tst_swaymenu.moc"
