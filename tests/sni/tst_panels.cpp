// Two panels that draw the exported menu themselves, each started as a
// session starts it: waybar (its tray module is the watcher and the host)
// under a headless sway, and Xfce's panel (its systray plugin) on Xvfb. The
// real program in each, real loop-mounted drives, real clicks (the virtual
// pointer under sway, xdotool on X11); what the host draws is read from the
// screen (grim, import), the texts it draws from the layout it fetched.
#include "drivetexts.h"
#include "fakemain.h"
#include "helperprocess.h"
#include "imagedistance.h"
#include "launchrecords.h"
#include "loopvolumes.h"
#include "sessiontools.h"
#include "snisession.h"
#include "virtualdesktop.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <map>
#include <memory>

namespace {

constexpr int Tick = 3000;
// Panels start in about 6 s when idle, many times that on a loaded machine.
constexpr int ItemWait = 120000;
const QString Waybar = QStringLiteral("waybar");
const QString Xfce = QStringLiteral("xfce4-panel");
// The drive that stays, and one per host that goes while its menu is open.
const QString StayLabel = QStringLiteral("PanelStay");
const QHash<QString, QString> GoLabel{{Waybar, QStringLiteral("PanelGoW")}, {Xfce, QStringLiteral("PanelGoX")}};
// On the empty desktop, far from the bar and from the menus below its right end.
const QPoint Parked(300, 500);

// The pickable entries of the exported menu, separators left out.
QList<Sni::MenuEntry> pickable(const QList<Sni::MenuEntry> &entries)
{
    QList<Sni::MenuEntry> rows = entries;
    rows.removeIf([](const Sni::MenuEntry &entry) { return entry.type == u"separator"; });
    return rows;
}

int positionOf(const QList<Sni::MenuEntry> &rows, const QString &label)
{
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows.at(i).label == label)
            return int(i);
    }
    return -1;
}

// Where two images of the same area differ, empty where they do not.
QRect changedArea(const QImage &a, const QImage &b)
{
    QRect changed;
    if (a.size() != b.size())
        return QRect(QPoint(0, 0), a.size());
    for (int y = 0; y < a.height(); ++y) {
        int left = -1, right = -1;
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                if (left < 0)
                    left = x;
                right = x;
            }
        }
        if (left >= 0)
            changed |= QRect(left, y, right - left + 1, 1);
    }
    return changed;
}

// Where the program's icon came into a bar: the changed pixels of its
// green (the bar's other changes, a clock or a plugin's box resized, are not).
QRect iconArea(const QImage &now, const QImage &before)
{
    QRect icon;
    if (now.size() != before.size())
        return icon;
    for (int y = 0; y < now.height(); ++y) {
        for (int x = 0; x < now.width(); ++x) {
            const QRgb p = now.pixel(x, y);
            if (p != before.pixel(x, y) && qGreen(p) > qRed(p) + 50 && qGreen(p) > qBlue(p) + 50)
                icon |= QRect(x, y, 1, 1);
        }
    }
    return icon;
}

// The rows of text a drawn menu shows, top to bottom, in the image's
// coordinates: bands of pixels far from the menu's background that cover
// part of its width (text and gauges do; frames and separator lines run
// across it, and are left out).
QList<QRect> drawnRows(const QImage &menu)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < menu.height(); ++y) {
        for (int x = 0; x < menu.width(); ++x)
            ++counts[menu.pixel(x, y)];
    }
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    const int inset = 6;
    const int inner = menu.width() - 2 * inset;
    QList<QRect> rows;
    QRect band;
    int gap = 0;
    for (int y = 0; y < menu.height(); ++y) {
        int ink = 0, left = menu.width(), right = -1;
        for (int x = inset; x < menu.width() - inset; ++x) {
            const QRgb p = menu.pixel(x, y);
            if (qAbs(qRed(p) - qRed(background)) + qAbs(qGreen(p) - qGreen(background))
                    + qAbs(qBlue(p) - qBlue(background)) > 150) {
                ++ink;
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
        if (ink > 0 && ink * 10 < inner * 7) {
            band |= QRect(left, y, right - left + 1, 1);
            gap = 0;
        } else if (!band.isNull() && ++gap > 2) {
            if (band.height() >= 5)
                rows << band;
            band = QRect();
        }
    }
    if (band.height() >= 5)
        rows << band;
    return rows;
}

} // namespace

class TestPanels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void iconShown_data() { hostRows(); }
    void iconShown();
    void menuShowsDrives_data() { hostRows(); }
    void menuShowsDrives();
    void rowRunsItsEntry_data();
    void rowRunsItsEntry();
    void rowsStayWhileOpen_data() { hostRows(); }
    void rowsStayWhileOpen();

private:
    struct Panel {
        QString missing;   // why this machine cannot run it
        int barHeight = 0;
        std::unique_ptr<SniSession> session;
        std::unique_ptr<HelperProcess> program;
        QString records;
        QString item;
        QRect icon;
    };
    // The menu as the host draws it: its place on the screen and its rows.
    struct DrawnMenu {
        QRect area;
        QImage image;
        QList<QRect> rows;   // in screen coordinates
    };

    void hostRows();
    QString startPanel(const QString &name, Panel &panel);
    QRect screen(const Panel &panel) const { return QRect(QPoint(0, 0), panel.session->screenSize()); }
    // Opens the host's menu with a right click on the icon; empty area when none showed.
    DrawnMenu openMenu(Panel &panel);
    bool menuClosed(Panel &panel, const QImage &before);
    QList<Sni::MenuEntry> layout(const Panel &panel) const { return Sni::menuLayout(panel.session->bus(), panel.item); }
    void keep(const Panel &panel, const QString &name) const;
    QString driveText(const QString &label) const { return DriveEntryText(label, m_mounts.value(label)); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    QHash<QString, QString> m_mounts;
    FakeMainInstall m_install;
    QString m_shots;
    std::map<QString, Panel> m_panels;
    QImage m_menuBefore;
    // Since the right click that opened the menu.
    QElapsedTimer m_opened;
};

void TestPanels::hostRows()
{
    QTest::addColumn<QString>("host");
    for (const QString &host : {Waybar, Xfce})
        QTest::newRow(qPrintable(host)) << host;
}

void TestPanels::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    const auto missing = [](const QStringList &programs) -> QString {
        for (const QString &program : programs) {
            if (QStandardPaths::findExecutable(program).isEmpty())
                return program + QStringLiteral(" is not installed (scripts/setup.sh --test installs it)");
        }
        return QString();
    };
    m_panels[Waybar].missing = missing({QStringLiteral("waybar"), QStringLiteral("sway"), QStringLiteral("Xwayland"),
                                        QStringLiteral("grim"), QStringLiteral("wtype"), QStringLiteral("dunst")});
    m_panels[Xfce].missing = missing({QStringLiteral("xfce4-panel"), QStringLiteral("Xvfb"), QStringLiteral("import"),
                                      QStringLiteral("xdotool"), QStringLiteral("dunst")});
    // What the panel's menu tells a screen reader is read with pyatspi.
    for (const char *part : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/python3/dist-packages/pyatspi"}) {
        if (m_panels[Xfce].missing.isEmpty() && !QFileInfo::exists(QString::fromLatin1(part)))
            m_panels[Xfce].missing = QString::fromLatin1(part) + QStringLiteral(" is missing (packages at-spi2-core, python3-pyatspi)");
    }
    if (!m_panels[Waybar].missing.isEmpty() && !m_panels[Xfce].missing.isEmpty())
        QSKIP(qPrintable(m_panels[Waybar].missing + QStringLiteral("; ") + m_panels[Xfce].missing));

    // No "_" or "&" in the path: entry texts read the same in every menu.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kivvle-panels-XXXXXX"));
    QVERIFY(m_dir->isValid());
    const QString isolated = LoopVolumes::isolateMounts(
        {m_dir->path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).path(), QStringLiteral(KIVVLE_FAKE_MAIN),
         QCoreApplication::applicationDirPath()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));
    m_volumes = std::make_unique<LoopVolumes>(m_dir->path());
    // The drives that go are listed above the one that stays.
    for (const QString &label : {GoLabel.value(Waybar), GoLabel.value(Xfce), StayLabel}) {
        const QString mount = m_volumes->mount(label);
        QVERIFY2(!mount.isEmpty(), "mkfs.ext4 or mount failed");
        m_mounts.insert(label, mount);
    }
    m_install = installBesideFakeMain(m_dir->filePath(QStringLiteral("install")));
    QVERIFY2(m_install.error.isEmpty(), qPrintable(m_install.error));
    // For people: what each host showed, beside the test's other state.
    m_shots = QFileInfo(qEnvironmentVariable("XDG_CONFIG_HOME", m_dir->path())).path() + QStringLiteral("/screenshots");
    QVERIFY(QDir().mkpath(m_shots));

    for (auto &[name, panel] : m_panels) {
        if (!panel.missing.isEmpty())
            continue;
        const QString error = startPanel(name, panel);
        QVERIFY2(error.isEmpty(), qPrintable(name + QStringLiteral(": ") + error));
    }
}

QString TestPanels::startPanel(const QString &name, Panel &panel)
{
    const bool waybar = name == Waybar;
    panel.barHeight = waybar ? 26 : 27;
    panel.session = std::make_unique<SniSession>(waybar ? SniSession::Kind::Wayland : SniSession::Kind::X11,
                                                 waybar ? SniSession::Host::Waybar : SniSession::Host::XfcePanel);
    // The panel alone: its tray is the watcher.
    QString error = panel.session->start(m_dir->filePath(name + QStringLiteral("-session")), SniSession::Part::Host);
    if (!error.isEmpty())
        return error;
    const QRect bar(0, 0, screen(panel).width(), panel.barHeight);
    // The bar as drawn before the program comes (the same twice: done drawing).
    QImage before, again;
    if (!VirtualDesktop::waitFor([&] {
            before = again;
            again = panel.session->screenImage(bar);
            return !again.isNull() && again == before;
        }, 30000))
        return QStringLiteral("the bar is not drawn");

    panel.records = m_dir->filePath(name + QStringLiteral(" launches.jsonl"));
    panel.program = std::make_unique<HelperProcess>(m_install.program, m_dir->filePath(name + QStringLiteral(" program")),
                                                    m_dir->filePath(QStringLiteral("install")), panel.session->environment());
    panel.program->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), panel.records);
    if (!panel.program->writeWarningSetting(false) || !panel.program->start())
        return QStringLiteral("the program did not start");
    panel.item = panel.session->waitForItem(panel.program->process(), ItemWait);
    if (panel.item.isEmpty())
        return QStringLiteral("the program registered no item") + panel.session->endedParts();

    // The icon is where the program's green came into the bar, the same in
    // two readings.
    QRect last;
    if (!VirtualDesktop::waitFor([&] {
            const QRect found = iconArea(panel.session->screenImage(bar), before);
            const bool icon = found.width() >= 10 && found.width() <= 40 && found.height() >= 6 && found == last;
            last = found;
            return icon;
        }, 30000))
        return QStringLiteral("the bar shows no icon for the item (it changed at %1,%2 %3x%4)")
            .arg(last.x()).arg(last.y()).arg(last.width()).arg(last.height());
    panel.icon = last;
    // The menu as the first tick fills it.
    if (!VirtualDesktop::waitFor([&] {
            return Sni::menuProblem(layout(panel), {driveText(StayLabel)}).isEmpty();
        }, Tick + 30000))
        return QStringLiteral("the exported menu is not the program's: ") + Sni::describe(layout(panel));
    return {};
}

void TestPanels::cleanupTestCase()
{
    for (auto &[name, panel] : m_panels) {
        if (panel.program)
            panel.program->quit();
        panel.program.reset();
        panel.session.reset();
    }
    m_volumes.reset();
    m_dir.reset();
}

void TestPanels::keep(const Panel &panel, const QString &name) const
{
    const QString path = m_shots + u'/' + name + QStringLiteral(".png");
    if (panel.session->screenshot(path))
        qInfo("screenshot: %s", qPrintable(path));
}

TestPanels::DrawnMenu TestPanels::openMenu(Panel &panel)
{
    DrawnMenu menu;
    const QRect all = screen(panel);
    // The pointer rests off the menu: sway draws it into the picture, and a
    // row under it would be highlighted.
    if (!panel.session->movePointer(Parked))
        return menu;
    m_menuBefore = panel.session->screenImage(all);
    m_opened.start();
    if (!panel.session->click(panel.icon.center(), 3) || !panel.session->movePointer(Parked))
        return menu;
    // Below the bar, what the host drew there: the same twice, done drawing.
    const QRect below(0, panel.barHeight, all.width(), all.height() - panel.barHeight);
    QRect last;
    VirtualDesktop::waitFor([&] {
        const QImage now = panel.session->screenImage(all);
        const QRect found = changedArea(now.copy(below), m_menuBefore.copy(below)).translated(below.topLeft());
        const bool shown = found.height() > 60 && found.width() > 100 && found == last;
        last = found;
        if (shown) {
            menu.area = found;
            menu.image = now.copy(found);
        }
        return shown;
    }, 20000);
    for (const QRect &row : drawnRows(menu.image))
        menu.rows << row.translated(menu.area.topLeft());
    return menu;
}

// A click on the empty desktop closes the menu; the screen is as before it opened.
bool TestPanels::menuClosed(Panel &panel, const QImage &before)
{
    const QRect below(0, panel.barHeight, before.width(), before.height() - panel.barHeight);
    const auto closed = [&] {
        return imageDistance(panel.session->screenImage(below), before.copy(below)) == 0;
    };
    if (closed())
        return true;
    return panel.session->click(Parked, 1) && VirtualDesktop::waitFor(closed, 10000);
}

// The item registers with the panel's own watcher, and the bar shows it at
// its right end.
void TestPanels::iconShown()
{
    QFETCH(QString, host);
    Panel *panel = &m_panels[host];
    if (!panel->missing.isEmpty())
        QSKIP(qPrintable(panel->missing));
    QCOMPARE(panel->session->itemsOf(panel->program->process().processId()), QStringList{panel->item});
    QCOMPARE(panel->session->registeredItems().size(), 1);
    QVERIFY2(panel->icon.bottom() < panel->barHeight && panel->icon.left() > screen(*panel).width() / 2,
             qPrintable(QStringLiteral("the icon is at %1,%2").arg(panel->icon.x()).arg(panel->icon.y())));
    keep(*panel, host + QStringLiteral("-icon"));
    const QString ended = panel->session->endedParts();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
}

// A right click on the icon: the host draws the menu below it, a row for
// each entry of the layout it fetched, the drives with their texts.
void TestPanels::menuShowsDrives()
{
    QFETCH(QString, host);
    Panel *panel = &m_panels[host];
    if (!panel->missing.isEmpty())
        QSKIP(qPrintable(panel->missing));
    const QList<Sni::MenuEntry> entries = layout(*panel);
    QCOMPARE(Sni::menuProblem(entries, {driveText(StayLabel)}), QString());
    // Xfce's panel tells a screen reader (AT-SPI) what its menu shows: the
    // entries' texts as drawn. (waybar's menu under Wayland tells it nothing.)
    QProcess reader;
    const auto endReader = qScopeGuard([&] {
        reader.kill();
        reader.waitForFinished(10000);
    });
    if (host == Xfce) {
        reader.setProcessEnvironment(panel->session->environment());
        reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIVVLE_DRAWNMENU), QStringLiteral("100")});
        QVERIFY2(reader.waitForStarted(10000), "/usr/bin/python3 did not start");
        QVERIFY2(SessionTools::readLine(&reader, 30000).trimmed() == "ready",
                 qPrintable(QStringLiteral("pyatspi did not start listening: ")
                            + QString::fromLocal8Bit(reader.readAllStandardError())));
    }
    // The panel learns of a new listener over the bus: a menu it shows before
    // that is announced to nobody, so it is opened again.
    DrawnMenu menu;
    for (int attempt = 0; attempt < 3; ++attempt) {
        menu = openMenu(*panel);
        QVERIFY2(!menu.area.isEmpty(), "no menu showed");
        if (host != Xfce || reader.waitForFinished(15000))
            break;
        QVERIFY(menuClosed(*panel, m_menuBefore));
    }
    const auto close = qScopeGuard([&] { QVERIFY(menuClosed(*panel, m_menuBefore)); });
    keep(*panel, host + QStringLiteral("-menu"));
    QVERIFY2(menu.area.top() >= panel->barHeight - 1 && menu.area.top() < panel->barHeight + 20
                 && menu.area.right() > panel->icon.center().x() - 60,
             qPrintable(QStringLiteral("the menu is at %1,%2 %3x%4, the icon at %5,%6")
                            .arg(menu.area.x()).arg(menu.area.y()).arg(menu.area.width()).arg(menu.area.height())
                            .arg(panel->icon.x()).arg(panel->icon.y())));
    // The host draws what it fetched, and the layout it fetched holds every
    // drive with the text it shows.
    const QList<Sni::MenuEntry> rows = pickable(layout(*panel));
    QCOMPARE(menu.rows.size(), rows.size());
    if (host == Xfce) {
        QVERIFY2(reader.state() == QProcess::NotRunning && reader.exitCode() == 0, "no menu told AT-SPI it shows");
        QStringList drawn, exported;
        const QList<QByteArray> lines = reader.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("role")).toString() == u"menu item"
                && entry.value(QStringLiteral("enabled")).toBool())
                drawn << entry.value(QStringLiteral("name")).toString();
        }
        // A screen reader hears an entry's accessible-desc (its text and
        // its state in words) where it has one, else its label.
        for (const Sni::MenuEntry &row : rows)
            exported << (row.accessibleDesc.isEmpty() ? row.label : row.accessibleDesc);
        QCOMPARE(drawn, exported);
        for (const Sni::MenuEntry &row : rows) {
            if (row.label != u"Preferences..." && row.label != u"Quit")
                QVERIFY2(row.accessibleDesc.startsWith(row.label.trimmed() + QStringLiteral(", ")),
                         qPrintable(row.accessibleDesc));
        }
    }
    for (const QString &label : {GoLabel.value(Waybar), GoLabel.value(Xfce), StayLabel}) {
        if (m_mounts.contains(label))
            QVERIFY2(positionOf(rows, driveText(label)) >= 0, qPrintable(driveText(label) + QStringLiteral(" not in ")
                                                                         + Sni::describe(rows)));
    }
}

void TestPanels::rowRunsItsEntry_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("row");
    for (const QString &host : {Waybar, Xfce}) {
        QTest::addRow("%s: a drive", qPrintable(host)) << host << StayLabel;
        QTest::addRow("%s: Preferences...", qPrintable(host)) << host << QStringLiteral("Preferences...");
    }
}

// A real click on a row the host drew starts Kivvle as that row says.
void TestPanels::rowRunsItsEntry()
{
    QFETCH(QString, host);
    Panel *panel = &m_panels[host];
    if (!panel->missing.isEmpty())
        QSKIP(qPrintable(panel->missing));
    QFETCH(QString, row);
    const bool drive = row == StayLabel;
    const QString label = drive ? driveText(StayLabel) : row;
    const QStringList expected{drive ? QStringLiteral("-d ") + m_mounts.value(StayLabel) + u'/' : QStringLiteral("-p")};

    const qsizetype launched = readLaunchRecords(panel->records).size();
    const DrawnMenu menu = openMenu(*panel);
    QVERIFY2(!menu.area.isEmpty(), "no menu showed");
    const QList<Sni::MenuEntry> rows = pickable(layout(*panel));
    QCOMPARE(menu.rows.size(), rows.size());
    const int position = positionOf(rows, label);
    QVERIFY2(position >= 0, qPrintable(label + QStringLiteral(" not in ") + Sni::describe(rows)));
    QVERIFY(panel->session->click(QPoint(menu.area.center().x(), menu.rows.at(position).center().y()), 1));

    QVERIFY2(menuClosed(*panel, m_menuBefore), "the menu stayed open");
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(panel->records).size() > launched, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_install.fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(panel->records).mid(launched)), QList<QStringList>{expected});
}

// A drive unmounted while the host shows the menu: the host is told of no
// change, so the rows it draws stay where they were, and a click on the row
// below the gone drive's runs the entry that was there. The menu catches up
// once the hold ends (these hosts never say "closed").
void TestPanels::rowsStayWhileOpen()
{
    QFETCH(QString, host);
    Panel *panel = &m_panels[host];
    if (!panel->missing.isEmpty())
        QSKIP(qPrintable(panel->missing));
    const QString goes = GoLabel.value(host);
    const QString goneText = driveText(goes);
    const qsizetype launched = readLaunchRecords(panel->records).size();

    const DrawnMenu menu = openMenu(*panel);
    QVERIFY2(!menu.area.isEmpty(), "no menu showed");
    const QList<Sni::MenuEntry> rows = pickable(layout(*panel));
    QCOMPARE(menu.rows.size(), rows.size());
    const int gone = positionOf(rows, goneText);
    const int stay = positionOf(rows, driveText(StayLabel));
    QVERIFY2(gone >= 0 && stay > gone, qPrintable(Sni::describe(rows)));

    QVERIFY(m_volumes->unmount(m_mounts.take(goes)));
    // The program has seen it go: its entry is held, disabled, in its place.
    QList<Sni::MenuEntry> held;
    QTRY_VERIFY_WITH_TIMEOUT(positionOf(held = pickable(layout(*panel)), goneText) < 0
                                 || !held.at(positionOf(held, goneText)).enabled,
                             Tick + 10000);
    // The host's picture of the menu: unchanged once it is at rest.
    QImage now, again;
    QVERIFY(VirtualDesktop::waitFor([&] {
        now = again;
        QTest::qWait(500);
        again = panel->session->screenImage(menu.area);
        return !now.isNull() && now == again;
    }, 10000));
    keep(*panel, host + QStringLiteral("-held"));
    QCOMPARE(drawnRows(now).size(), menu.rows.size());
    QCOMPARE(imageDistance(now, menu.image), 0);

    // Where the staying drive's row was, it still is. (A host that never says
    // "closed" has the rows held for 15 s after it opened the menu.)
    qInfo("the menu has been open %lld ms", m_opened.elapsed());
    QVERIFY(panel->session->click(QPoint(menu.area.center().x(), menu.rows.at(stay).center().y()), 1));
    QVERIFY2(menuClosed(*panel, m_menuBefore), "the menu stayed open");
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(panel->records).size() > launched, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_install.fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(panel->records).mid(launched)),
             QList<QStringList>{{QStringLiteral("-d ") + m_mounts.value(StayLabel) + u'/'}});
    // What the host would have read meanwhile: the same rows, the gone one disabled.
    QVERIFY2(positionOf(held, goneText) == gone, qPrintable(QStringLiteral("the exported rows moved: ") + Sni::describe(held)));
    QCOMPARE(positionOf(held, driveText(StayLabel)), stay);

    // Then the menu catches up: the gone drive leaves it.
    QTRY_VERIFY_WITH_TIMEOUT(positionOf(pickable(layout(*panel)), goneText) < 0, 15000 + Tick + 20000);
}

QTEST_GUILESS_MAIN(TestPanels)

#include "tst_panels.moc"
