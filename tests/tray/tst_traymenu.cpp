#include "helperapp.h"
#include "sizeformat.h"
#include "appargs.h"
#include "balloonrecorder.h"
#include "fakedrivesource.h"
#include "imagedistance.h"
#include "menuentries.h"
#include "ticks.h"
#include "usersettings.h"
#include "virtualdesktop.h"

#include <QAction>
#include <QColorSpace>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {
using namespace SampleDrives;

// Which of the two tray images the icon shows.
bool showsImage(const QIcon &icon, const QString &resource)
{
    const auto load = [](const QImage &image) { return image.convertToFormat(QImage::Format_ARGB32); };
    const QImage shown = load(icon.pixmap(16, 16).toImage());
    const QString other = resource == QLatin1String(":/app16.png") ? QStringLiteral(":/app16_warning.png")
                                                                    : QStringLiteral(":/app16.png");
    return imageDistance(shown, load(QImage(resource))) < 16 * 16 * 2
           && imageDistance(shown, load(QImage(resource))) < imageDistance(shown, load(QImage(other)));
}
} // namespace

Q_DECLARE_METATYPE(FakeDriveSource::Query)

class TestTrayMenu : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void tickSequence();
    void entryText_data();
    void entryText();
    void warningText_data();
    void warningText();
    void noWarningBeforeTheTrayExists();
    void openMenuShowsEveryEntry_data();
    void openMenuShowsEveryEntry();
    void hungQuery_data();
    void hungQuery();
    void hungDrivesDelayOnlyThemselves_data();
    void hungDrivesDelayOnlyThemselves();
    void followMountsOutsideTheTicks();

private:
    void makeApp(bool warnings);
    QStringList menuLayout() const;
    QAction *entryFor(const QString &drivePath) const;

    VirtualDesktop m_desktop;
    AppArgs m_args;
    FakeDriveSource m_drives;
    TestClock m_clock;
    BalloonRecorder m_recorder;
    std::unique_ptr<HelperApp> m_app;
};

void TestTrayMenu::initTestCase()
{
    const QString error = m_desktop.start();
    if (!error.isEmpty())
        QFAIL(qPrintable(error));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestTrayMenu::init()
{
    m_drives.reset();
    m_recorder.balloons.clear();
}

void TestTrayMenu::cleanup()
{
    m_app.reset();
}

void TestTrayMenu::makeApp(bool warnings)
{
    QVERIFY(UserSettings::writeWarning(warnings));
    m_app = std::make_unique<HelperApp>(m_args.argc, m_args.argv.data());
    m_app->setDriveSource(&m_drives);
    m_app->installEventFilter(&m_recorder);
    // The test brings the ticks itself.
    m_app->setRefreshClock(&m_clock);
    m_app->Initialize();
    QTRY_VERIFY_WITH_TIMEOUT(!m_app->tray()->geometry().isEmpty(), 10000);
}

QStringList TestTrayMenu::menuLayout() const
{
    return MenuLayout(m_app->tray()->contextMenu());
}

QAction *TestTrayMenu::entryFor(const QString &drivePath) const
{
    return DriveEntry(m_app->tray()->contextMenu(), drivePath);
}

void TestTrayMenu::tickSequence()
{
    makeApp(true);
    const QStringList fixedEntries = {QStringLiteral("-"), QStringLiteral("Preferences..."),
                                      QStringLiteral("-"), QStringLiteral("Quit")};
    // Before the first tick the menu already holds the fixed entries.
    QCOMPARE(menuLayout(), fixedEntries);

    enum Image { Unchanged, Normal, Warning };
    struct Step
    {
        int tick;
        std::function<void()> before;
        QStringList drives;   // drive entries, top to bottom
        QStringList queried;  // drives whose space was queried in this tick
        QStringList balloons; // drive names warned about in this tick
        Image image;
    };
    const auto set = [this](const QString &path, const FakeDriveSource::Drive &drive) {
        return [this, path, drive] { m_drives.set(path, drive); };
    };
    const auto message = [this](const QString &text) {
        return [this, text] { m_app->OnMessageReceived(text); };
    };
    const auto nothing = [] {};
    QPointer<QAction> firstEntryOfA;

    const QList<Step> steps = {
        {1, [&] { m_drives.set(A, Ok); m_drives.set(B, Low); }, {A, B}, {A, B}, {QStringLiteral("/mnt/b")}, Warning},
        // Space changes are not seen between refreshing passes.
        {2, [&] { firstEntryOfA = entryFor(A); m_drives.set(B, Recovered); }, {A, B}, {}, {}, Unchanged},
        // A new drive goes after the others and is refreshed alone; the image
        // follows only what was refreshed.
        {3, set(C, Other), {A, B, C}, {C}, {}, Normal},
        {4, [&] { m_drives.remove(A); }, {B, C}, {}, {}, Unchanged},
        {5, nothing, {B, C}, {}, {}, Unchanged},
        {6, nothing, {B, C}, {}, {}, Unchanged},
        {7, [&] { m_drives.set(B, Low); }, {B, C}, {}, {}, Unchanged},
        // Warned once while warnings stay on, even after recovering and running low again.
        {8, nothing, {B, C}, {B, C}, {}, Warning},
        // A drive that comes back is listed last.
        {9, set(A, Ok), {B, C, A}, {A}, {}, Normal},
        {10, message(QStringLiteral("-w 0")), {B, C, A}, {}, {}, Unchanged},
        {11, nothing, {B, C, A}, {}, {}, Unchanged},
        {12, nothing, {B, C, A}, {}, {}, Unchanged},
        {13, nothing, {B, C, A}, {}, {}, Unchanged},
        // With warnings off the image still turns.
        {14, nothing, {B, C, A}, {B, C, A}, {}, Warning},
        {15, message(QStringLiteral("-w 1")), {B, C, A}, {}, {}, Unchanged},
        {16, nothing, {B, C, A}, {}, {}, Unchanged},
        {17, nothing, {B, C, A}, {}, {}, Unchanged},
        {18, nothing, {B, C, A}, {}, {}, Unchanged},
        // "-w 0" forgot the warned drives, so the low one is warned again.
        {19, nothing, {B, C, A}, {B, C, A}, {QStringLiteral("/mnt/b")}, Warning},
        {20, message(QStringLiteral("-w 1")), {B, C, A}, {}, {}, Unchanged},
        {21, nothing, {B, C, A}, {}, {}, Unchanged},
        {22, nothing, {B, C, A}, {}, {}, Unchanged},
        {23, nothing, {B, C, A}, {}, {}, Unchanged},
        // Switching on while on repeats nothing. A drive's figures are asked
        // once its root lists, so C's are not asked.
        {24, [&] { m_drives[C].listable = false; }, {B, A}, {B, A}, {}, Warning},
    };

    for (const Step &step : steps) {
        QByteArray message;
        const auto say = [&](const QString &what) {
            message = "tick " + QByteArray::number(step.tick) + ": " + what.toUtf8();
            return message.constData();
        };
        step.before();
        const QIcon imageBefore = m_app->tray()->icon();
        const QString textOfB = entryFor(B) ? entryFor(B)->text() : QString();
        m_drives.spaceQueries.clear();
        m_recorder.balloons.clear();

        QVERIFY2(TickAndSettle(*m_app), say(QStringLiteral("the tick never settled")));

        const QStringList layout = step.drives + fixedEntries;
        QVERIFY2(menuLayout() == layout, say(menuLayout().join(u',')));
        // The answers come in whatever order the workers finish.
        QStringList queried = m_drives.spaceQueries;
        queried.sort();
        QStringList expectedQueries = step.queried;
        expectedQueries.sort();
        QVERIFY2(queried == expectedQueries, say(queried.join(u',')));
        QStringList warned;
        for (const auto &balloon : std::as_const(m_recorder.balloons)) {
            QCOMPARE(balloon.title, QStringLiteral("Warning"));
            warned << balloon.message.section(u'(', 1, 1).section(u')', 0, 0);
        }
        QVERIFY2(warned == step.balloons, say(warned.join(u',')));
        switch (step.image) {
        case Unchanged:
            QVERIFY2(m_app->tray()->icon().cacheKey() == imageBefore.cacheKey(), say(QStringLiteral("image")));
            if (!textOfB.isEmpty() && entryFor(B))
                QVERIFY2(entryFor(B)->text() == textOfB, say(entryFor(B)->text()));
            break;
        case Normal:
            QVERIFY2(showsImage(m_app->tray()->icon(), QStringLiteral(":/app16.png")), say(QStringLiteral("normal image")));
            break;
        case Warning:
            QVERIFY2(showsImage(m_app->tray()->icon(), QStringLiteral(":/app16_warning.png")), say(QStringLiteral("warning image")));
            break;
        }
        if (step.tick >= 4)
            QVERIFY2(firstEntryOfA.isNull(), say(QStringLiteral("a vanished drive's entry is deleted")));
    }

    // Entries belong to the application object and carry their drive path.
    for (const QString &path : {B, A}) {
        QAction *entry = entryFor(path);
        QVERIFY(entry);
        QCOMPARE(entry->parent(), m_app.get());
        QCOMPARE(entry->data().toString(), path);
        QVERIFY(!entry->icon().isNull());
    }
}

void TestTrayMenu::entryText_data()
{
    QTest::addColumn<QString>("drivePath");
    QTest::addColumn<QString>("label");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("free");
    QTest::addColumn<bool>("spaceQueryFails");
    QTest::addColumn<QString>("text");

    QTest::addRow("labelled") << QStringLiteral("/mnt/data/") << QStringLiteral("Data")
                              << Q_INT64_C(10000000000) << Q_INT64_C(5000000000) << false
                              << QStringLiteral("Data (/mnt/data)  (4.66 GB free)");
    QTest::addRow("root, no label") << QStringLiteral("/") << QString() << Q_INT64_C(1000000)
                                    << Q_INT64_C(1000) << false << QStringLiteral(" (/)  (4 KB free)");
    QTest::addRow("1 byte free reads 4 KB") << QStringLiteral("/m/") << QStringLiteral("X")
                                            << Q_INT64_C(100) << Q_INT64_C(1) << false
                                            << QStringLiteral("X (/m)  (4 KB free)");
    QTest::addRow("4097 bytes free") << QStringLiteral("/m/") << QStringLiteral("X") << Q_INT64_C(100000)
                                     << Q_INT64_C(4097) << false << QStringLiteral("X (/m)  (8 KB free)");
    QTest::addRow("failed space query") << QStringLiteral("/m/") << QStringLiteral("X") << Q_INT64_C(0)
                                        << Q_INT64_C(0) << true << QStringLiteral("X (/m)  (0 bytes free)");
    QTest::addRow("label and mount point with placeholders")
        << QStringLiteral("/media/x/100%1 \"Disk\" %3/") << QStringLiteral("Backup %1%2")
        << Q_INT64_C(1000000) << Q_INT64_C(0) << false
        << QStringLiteral("Backup %1%2 (/media/x/100%1 \"Disk\" %3)  (0 bytes free)");
    // "&" would underline the next letter and a tab would open a shortcut column.
    QTest::addRow("ampersand and tab in label and mount point")
        << QStringLiteral("/media/x/R&D\tdisk/") << QStringLiteral("R&D\t%1 &&") << Q_INT64_C(1000000)
        << Q_INT64_C(0) << false << QStringLiteral("R&&D\\t%1 &&&& (/media/x/R&&D\\tdisk)  (0 bytes free)");
    QTest::addRow("line breaks and escape in label and mount point")
        << QStringLiteral("/media/x/a\r\nb/") << QStringLiteral("L\nx\x1b[1m") << Q_INT64_C(1000000)
        << Q_INT64_C(0) << false << QStringLiteral("L\\nx\\x1b[1m (/media/x/a\\r\\nb)  (0 bytes free)");
    // An override would turn the drive name and the free space after it around.
    QTest::addRow("bidi override and isolate in label and mount point")
        << QStringLiteral("/media/x/\u202Eexe.txt/") << QStringLiteral("\u2067Data\u202E") << Q_INT64_C(1000000)
        << Q_INT64_C(0) << false
        << QStringLiteral("\\u2067Data\\u202e (/media/x/\\u202eexe.txt)  (0 bytes free)");
}

void TestTrayMenu::entryText()
{
    QFETCH(QString, drivePath);
    QFETCH(QString, label);
    QFETCH(qint64, total);
    QFETCH(qint64, free);
    QFETCH(bool, spaceQueryFails);
    QFETCH(QString, text);

    makeApp(false);
    FakeDriveSource::Drive drive{label, total, free};
    drive.spaceQueryFails = spaceQueryFails;
    m_drives.set(drivePath, drive);
    QVERIFY(TickAndSettle(*m_app));
    QVERIFY(entryFor(drivePath));
    QCOMPARE(entryFor(drivePath)->text(), text);
}

void TestTrayMenu::warningText_data()
{
    QTest::addColumn<QString>("drivePath");
    QTest::addColumn<QVariantMap>("spaceInfo");
    QTest::addColumn<QString>("message");

    const auto info = [](qint64 total, qint64 free) {
        return QVariantMap{{QStringLiteral("TotalSpace"), qlonglong(total)},
                           {QStringLiteral("FreeSpace"), qlonglong(free)}};
    };
    QTest::addRow("sizes rounded up to 4 KiB, total into the next unit")
        << QStringLiteral("/mnt/b/") << info(1073741823, 1)
        << QStringLiteral("The following disk space is low:\n\nBeta (/mnt/b) (1.00 GB total, 4 KB free)\n");
    QTest::addRow("placeholders in the label stay")
        << QStringLiteral("/mnt/p/") << info(8192, 4096)
        << QStringLiteral("The following disk space is low:\n\n%2 %3 (/mnt/p) (8 KB total, 4 KB free)\n");
    QTest::addRow("empty map")
        << QStringLiteral("/mnt/b/") << QVariantMap()
        << QStringLiteral("The following disk space is low:\n\nBeta (/mnt/b) (0 bytes total, 0 bytes free)\n");
    // The balloon is plain text: "&" stays, control characters show.
    QTest::addRow("ampersand, tab and newline in label and mount point")
        << QStringLiteral("/media/x/R&D\tdisk/") << info(8192, 4096)
        << QStringLiteral("The following disk space is low:\n\n"
                          "R&D\\tlab\\n (/media/x/R&D\\tdisk) (8 KB total, 4 KB free)\n");
    QTest::addRow("root without label")
        << QStringLiteral("/") << info(4096, 4097)
        << QStringLiteral("The following disk space is low:\n\n (/) (4 KB total, 8 KB free)\n");
}

void TestTrayMenu::warningText()
{
    QFETCH(QString, drivePath);
    QFETCH(QVariantMap, spaceInfo);
    QFETCH(QString, message);

    makeApp(true);
    m_drives.set(QStringLiteral("/mnt/b/"), Low);
    m_drives.set(QStringLiteral("/mnt/p/"), {QStringLiteral("%2 %3"), 8192, 4096});
    m_drives.set(QStringLiteral("/media/x/R&D\tdisk/"), {QStringLiteral("R&D\tlab\n"), 8192, 4096});
    // The warning names the label its refresh has read; it asks no drive itself.
    QVERIFY(TickAndSettle(*m_app));
    QTRY_COMPARE(m_recorder.balloons.size(), 1);
    m_recorder.balloons.clear();
    m_drives.labelQueries.clear();
    m_app->ShowWarning(drivePath, spaceInfo);
    QCOMPARE(m_recorder.balloons.size(), 1);
    QCOMPARE(m_recorder.balloons.at(0).title, QStringLiteral("Warning"));
    QCOMPARE(m_recorder.balloons.at(0).message, message);
    QCOMPARE(m_drives.labelQueries, QStringList());
}

void TestTrayMenu::noWarningBeforeTheTrayExists()
{
    QVERIFY(UserSettings::writeWarning(true));
    HelperApp app(m_args.argc, m_args.argv.data());
    app.setDriveSource(&m_drives);
    app.installEventFilter(&m_recorder);
    app.ShowWarning(QStringLiteral("/mnt/b/"), {});
    QTest::qWait(50);
    QVERIFY(m_recorder.balloons.isEmpty());
}

void TestTrayMenu::openMenuShowsEveryEntry_data()
{
    QTest::addColumn<QString>("mountPoint");   // "%1" numbers the drives
    QTest::addColumn<bool>("atTray");          // opened at the tray (top right), else bottom left
    QTest::addColumn<int>("openedAfterTick");  // 0: before the first refresh, with the fixed entries alone
    QTest::addColumn<QList<int>>("drivesPerTick");
    QTest::addColumn<QString>("label");        // empty: short labels

    const QString wide = QStringLiteral("/media/someone/A rather long volume name for a wide menu %1");
    const QString plain = QStringLiteral("/media/someone/Volume %1");
    QTest::addRow("2 wide entries, opened before the first refresh at the tray") << wide << true << 0 << QList<int>{2, 2, 2} << QString();
    QTest::addRow("25 drives, opened before the first refresh at the tray") << wide << true << 0 << QList<int>{25, 25, 25, 25} << QString();
    QTest::addRow("25 drives, opened full at the tray") << wide << true << 1 << QList<int>{25, 25, 25, 25} << QString();
    QTest::addRow("60 drives scrolling, opened before the first refresh at the tray") << plain << true << 0 << QList<int>{60, 60, 60} << QString();
    QTest::addRow("60 drives scrolling, opened full at the tray") << plain << true << 1 << QList<int>{60, 60, 60} << QString();
    // While open the menu keeps its rows; reopened, it shows what came and
    // lacks what went.
    QTest::addRow("drives come while open at the tray, reopened scrolling")
        << plain << true << 1 << QList<int>{3, 30, 60, 60} << QString();
    QTest::addRow("drives come while open at the bottom left, reopened scrolling")
        << plain << false << 1 << QList<int>{10, 30, 60, 60} << QString();
    QTest::addRow("drives go while open scrolling at the tray") << plain << true << 1 << QList<int>{60, 20, 3, 3} << QString();
    // Far more drives than rows on the screen: one column that scrolls,
    // never columns as wide as the screen.
    QTest::addRow("300 wide entries, opened before the first refresh at the tray")
        << wide << true << 0 << QList<int>{300, 300} << QString();
    QTest::addRow("300 drives, opened full at the bottom left") << plain << false << 1 << QList<int>{300, 300} << QString();
    // The longest names there are: a label of 255 bytes, shown again in its
    // mount point. The free space must stay on the screen.
    const QString label255 = QStringLiteral("Backup of everything ").repeated(12).left(253) + QStringLiteral("%1");
    const QString mount255 = QStringLiteral("/media/someone/") + label255;
    QTest::addRow("255-byte label and mount point, opened full at the tray")
        << mount255 << true << 1 << QList<int>{2, 2} << label255;
    QTest::addRow("255-byte label and mount point, opened at the bottom left")
        << mount255 << false << 1 << QList<int>{1, 1} << label255;
    QTest::addRow("60 drives with 255-byte names, scrolling")
        << mount255 << true << 1 << QList<int>{60, 60} << label255;
}

// After every tick with the menu open, the menu lies inside the screen, and
// every entry inside it, or, taller than the screen, the menu scrolls and
// keys bring its first and last entries into it; no two drives read the
// same. The open menu keeps the rows it was opened with (or, opened before
// the first refresh, filled with), those of drives that went disabled, and
// catches up once closed.
void TestTrayMenu::openMenuShowsEveryEntry()
{
    QFETCH(QString, mountPoint);
    QFETCH(bool, atTray);
    QFETCH(int, openedAfterTick);
    QFETCH(QList<int>, drivesPerTick);
    QFETCH(QString, label);

    makeApp(false);
    QMenu *menu = m_app->tray()->contextMenu();
    const QRect screen = menu->screen()->availableGeometry();
    const QPoint openAt = atTray ? QPoint(screen.right() - 10, 24) : QPoint(10, screen.bottom() - 10);
    const auto drivePath = [&](int i) -> QString { return mountPoint.arg(i, 2, 10, QChar(u'0')) + u'/'; };

    // Every entry the menu shows, whole, inside the menu, and the menu on the screen.
    const auto checkShown = [&](const QString &when, int rows, int enabledRows) {
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        const auto describe = [&] {
            return QStringLiteral("%1: menu at %2,%3 size %4x%5, wants %6x%7")
                .arg(when).arg(menu->x()).arg(menu->y()).arg(menu->width()).arg(menu->height())
                .arg(menu->sizeHint().width()).arg(menu->sizeHint().height());
        };
        // The X server's answer to an earlier move or resize may still be on
        // its way and show the old geometry for a moment. Taller than the
        // screen, the menu scrolls: as tall as the screen, one column.
        const auto placed = [&] {
            if (!screen.contains(menu->geometry()) || menu->width() != menu->sizeHint().width())
                return false;
            if (menu->sizeHint().height() <= screen.height())
                return menu->height() == menu->sizeHint().height();
            return menu->height() >= screen.height() - 2;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(placed(), qPrintable(describe()), 5000);
        const QString where = describe();
        const bool scrolls = menu->sizeHint().height() > screen.height();
        QVERIFY2(menu->width() <= screen.width() / 2 + 40, qPrintable(where));
        int shown = 0;
        int enabled = 0;
        QSet<QString> texts;
        const QList<QAction *> actions = menu->actions();
        for (QAction *action : actions) {
            if (!action->isVisible())
                continue;
            ++shown;
            if (action->isSeparator())
                continue;
            enabled += action->isEnabled() ? 1 : 0;
            if (!scrolls) {
                QVERIFY2(menu->rect().contains(menu->actionGeometry(action)),
                         qPrintable(where + QStringLiteral(": ") + action->text()));
            }
            if (action->text() == u"Preferences..." || action->text() == u"Quit")
                continue;
            // The whole text, the free space at its end, fits in the entry.
            QString text = action->text();
            text.replace(QStringLiteral("&&"), QStringLiteral("&"));
            QVERIFY2(text.endsWith(QStringLiteral(" free)")), qPrintable(text));
            QVERIFY2(menu->fontMetrics().horizontalAdvance(text) < menu->actionGeometry(action).width(),
                     qPrintable(where + QStringLiteral(": ") + text));
            if (!label.isEmpty())
                QVERIFY2(text.contains(QChar(0x2026)), qPrintable(text));
            // Shortened or not, every drive reads as itself.
            if (action->isEnabled()) {
                QVERIFY2(!texts.contains(text), qPrintable(where + QStringLiteral(": twice ") + text));
                texts.insert(text);
            }
        }
        QVERIFY2(shown == rows + 4, qPrintable(where + QStringLiteral(": %1 rows").arg(shown)));
        QVERIFY2(enabled == enabledRows + 2, qPrintable(where + QStringLiteral(": %1 enabled").arg(enabled)));
        if (!scrolls)
            return;
        // Keys scroll to the ends: End and Up from the first entry to "Quit",
        // Home to the first entry, each then whole inside the menu.
        const QList<QAction *> entries = [&] {
            QList<QAction *> list;
            for (QAction *action : actions) {
                if (action->isVisible() && action->isEnabled() && !action->isSeparator())
                    list << action;
            }
            return list;
        }();
        const auto reached = [&](int key, QAction *wanted) {
            QTest::keyClick(menu, Qt::Key(key));
            return menu->activeAction() == wanted && menu->rect().contains(menu->actionGeometry(wanted));
        };
        // Nothing highlighted (the pointer off the menu): Up goes to "Quit" and shows it.
        menu->setActiveAction(nullptr);
        QVERIFY2(reached(Qt::Key_Up, entries.constLast()), qPrintable(where + QStringLiteral(": Up, none highlighted")));
        QVERIFY2(reached(Qt::Key_Home, entries.constFirst()), qPrintable(where + QStringLiteral(": Home")));
        QVERIFY2(reached(Qt::Key_End, entries.constLast()), qPrintable(where + QStringLiteral(": End")));
        QVERIFY2(reached(Qt::Key_Up, entries.at(entries.size() - 2)), qPrintable(where + QStringLiteral(": Up")));
        QVERIFY2(reached(Qt::Key_Home, entries.constFirst()), qPrintable(where + QStringLiteral(": Home")));
        QVERIFY2(reached(Qt::Key_Up, entries.constLast()), qPrintable(where + QStringLiteral(": Up from the first")));
        QVERIFY2(reached(Qt::Key_Down, entries.constFirst()), qPrintable(where + QStringLiteral(": Down from the last")));
    };

    int rowsOpen = 0; // drive rows of the open menu
    for (int tick = 1; tick <= drivesPerTick.size(); ++tick) {
        if (tick == openedAfterTick + 1) {
            menu->popup(openAt);
            QTRY_VERIFY(menu->isVisible());
            // Before the first refresh too: the fixed entries make it a window on the screen.
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            if (openedAfterTick == 0) {
                QCOMPARE(MenuLayout(menu), (QStringList{QStringLiteral("-"), QStringLiteral("Preferences..."),
                                                        QStringLiteral("-"), QStringLiteral("Quit")}));
                QVERIFY2(menu->width() > 40 && menu->height() > 40,
                         qPrintable(QStringLiteral("%1x%2").arg(menu->width()).arg(menu->height())));
            }
            rowsOpen = openedAfterTick > 0 ? drivesPerTick.at(openedAfterTick - 1) : drivesPerTick.constFirst();
        }
        const int count = drivesPerTick.at(tick - 1);
        for (int i = 0; i < 300; ++i) {
            FakeDriveSource::Drive drive = i % 2 ? Ok : Low;
            if (!label.isEmpty())
                drive.label = label.arg(i, 2, 10, QChar(u'0'));
            if (i < count)
                m_drives.set(drivePath(i), drive);
            else
                m_drives.remove(drivePath(i));
        }
        QVERIFY(TickAndSettle(*m_app));
        if (!menu->isVisible())
            continue;
        // The drives that went are the last ones: their rows stay, disabled.
        checkShown(QStringLiteral("tick %1").arg(tick), rowsOpen, qMin(rowsOpen, count));
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(menu->isVisible());
    menu->hide();

    // Closed, it catches up with no tick; opened again, it shows every drive.
    const int count = drivesPerTick.constLast();
    QTRY_VERIFY(std::all_of(menu->actions().cbegin(), menu->actions().cend(),
                            [](const QAction *action) { return action->isVisible() && action->isEnabled(); }));
    QCOMPARE(menu->actions().size(), count + 4);
    menu->popup(openAt);
    checkShown(QStringLiteral("reopened"), count, count);
    menu->hide();
}

void TestTrayMenu::hungQuery_data()
{
    QTest::addColumn<FakeDriveSource::Query>("query");
    QTest::addColumn<int>("takesMs");           // each such query; -1: hangs until released
    QTest::addColumn<bool>("nextTickAtOnce");   // the next tick comes before the answer
    QTest::addColumn<QString>("textWhileOut");  // A's entry once the next tick came; empty: no entry

    const QString noFigures = QStringLiteral("Beta (/mnt/a)  (not answering)");
    const QString noLabel = QStringLiteral(" (/mnt/a)  (%1 free)").arg(FormatSize(RoundUpTo4KiB(Low.free)));
    // What is still out when the next tick comes counts as failed: no
    // entries, figures not known (never 0 bytes free), no label. A later
    // answer is not asked again meanwhile; a late root check is dropped,
    // late figures show when they come.
    QTest::addRow("root check hangs") << FakeDriveSource::Query::Listing << -1 << true << QString();
    QTest::addRow("space query hangs") << FakeDriveSource::Query::Space << -1 << true << noFigures;
    QTest::addRow("label query hangs") << FakeDriveSource::Query::Label << -1 << true << noLabel;
    QTest::addRow("root check outlasts its tick") << FakeDriveSource::Query::Listing << 700 << true << QString();
    QTest::addRow("space query outlasts its tick") << FakeDriveSource::Query::Space << 700 << true << noFigures;
    QTest::addRow("label query outlasts its tick") << FakeDriveSource::Query::Label << 700 << true << noLabel;
    // Slow, yet in time: listed with its figures, and nothing waited for it.
    QTest::addRow("slow root check") << FakeDriveSource::Query::Listing << 1500 << false << QString();
    QTest::addRow("slow space query") << FakeDriveSource::Query::Space << 1500 << false << QString();
    QTest::addRow("slow label query") << FakeDriveSource::Query::Label << 1500 << false << QString();
}

void TestTrayMenu::hungQuery()
{
    QFETCH(FakeDriveSource::Query, query);
    QFETCH(int, takesMs);
    QFETCH(bool, nextTickAtOnce);
    QFETCH(QString, textWhileOut);
    makeApp(true);
    FakeDriveSource::Drive drive = Low;
    if (takesMs < 0) {
        drive.hangs = query;
    } else {
        drive.slow = query;
        drive.slowMs = takesMs;
    }
    m_drives.set(A, drive);
    m_drives.set(B, Other);
    const QStringList fixedEntries = {QStringLiteral("-"), QStringLiteral("Preferences..."),
                                      QStringLiteral("-"), QStringLiteral("Quit")};
    const QString textOfA = QStringLiteral("Beta (/mnt/a)  (%1 free)").arg(FormatSize(RoundUpTo4KiB(Low.free)));
    const QString textOfB = QStringLiteral("Gamma (/mnt/b)  (%1 free)").arg(FormatSize(RoundUpTo4KiB(Other.free)));
    const auto warnedAbout = [this] {
        QStringList drives;
        for (const auto &balloon : std::as_const(m_recorder.balloons))
            drives << balloon.message.section(u'(', 1, 1).section(u')', 0, 0);
        return drives;
    };

    // The tick returns while A's query is still out: nothing waits for it.
    m_app->UpdateTrayIconMenu();
    QVERIFY(!m_app->driveScanner()->isSettled());
    QTRY_VERIFY(m_drives.queriesRunning() >= 1);
    // The other drive does not wait for it either.
    QTRY_VERIFY(entryFor(B) && entryFor(B)->text() == textOfB);

    if (!nextTickAtOnce) {
        QVERIFY(WaitUntilSettled(*m_app));
        QCOMPARE(menuLayout(), QStringList({A, B}) + fixedEntries);
        QCOMPARE(entryFor(A)->text(), textOfA);
        QCOMPARE(warnedAbout(), QStringList{QStringLiteral("/mnt/a")});
        QVERIFY(showsImage(m_app->tray()->icon(), QStringLiteral(":/app16_warning.png")));
        return;
    }

    // The next tick comes first; then more, while the query is still out.
    for (int tick = 0; tick < 6; ++tick) {
        m_app->UpdateTrayIconMenu();
        QVERIFY(WaitForTick(*m_app));
        if (textWhileOut.isEmpty()) {
            QCOMPARE(menuLayout(), QStringList({B}) + fixedEntries);
        } else {
            QCOMPARE(menuLayout(), QStringList({A, B}) + fixedEntries);
            QCOMPARE(entryFor(A)->text(), textWhileOut);
        }
        if (takesMs >= 0)
            break;
    }
    // Not asked again while out.
    if (query == FakeDriveSource::Query::Listing)
        QCOMPARE(m_drives.listings(A), 1);
    else if (query == FakeDriveSource::Query::Space)
        QCOMPARE(m_drives.spaceQueries.count(A), 1);
    else
        QCOMPARE(m_drives.labelQueries.count(A), 1);

    // The answer comes.
    m_drives.releaseHung();
    if (query == FakeDriveSource::Query::Listing) {
        // Too late for its tick; the next tick lists the drive, last.
        QVERIFY(WaitUntilSettled(*m_app));
        QVERIFY(TickAndSettle(*m_app));
        QCOMPARE(menuLayout(), QStringList({B, A}) + fixedEntries);
    } else {
        // Late figures and label still show, and a low drive warns.
        QTRY_COMPARE_WITH_TIMEOUT(m_drives.queriesRunning(), 0, 10000);
        QVERIFY(WaitUntilSettled(*m_app));
        QCOMPARE(menuLayout(), QStringList({A, B}) + fixedEntries);
    }
    QTRY_COMPARE(entryFor(A)->text(), textOfA);
    // Warned once, whenever the figures came.
    QCOMPARE(warnedAbout(), QStringList{QStringLiteral("/mnt/a")});
    QVERIFY(showsImage(m_app->tray()->icon(), QStringLiteral(":/app16_warning.png")));
}

void TestTrayMenu::hungDrivesDelayOnlyThemselves_data()
{
    QTest::addColumn<int>("hungDrives");
    QTest::addColumn<FakeDriveSource::Query>("hangs");
    for (const int count : {1, 4, 8, 16}) {
        QTest::addRow("%d hung, statfs", count) << count << FakeDriveSource::Query::Volume;
        QTest::addRow("%d hung, every call", count) << count << FakeDriveSource::Query::Every;
    }
}

// Shares that stop answering, listed or mounted while hung, across ticks and
// refreshing passes: the other drives keep their entries and figures, a
// drive that comes is listed with its figures within its first tick, a share
// that never answered never reads as empty, and once the shares answer
// again every drive is back within two ticks.
void TestTrayMenu::hungDrivesDelayOnlyThemselves()
{
    QFETCH(int, hungDrives);
    QFETCH(FakeDriveSource::Query, hangs);
    makeApp(true);
    const auto share = [](int i) { return QStringLiteral("/net/share%1/").arg(i, 2, 10, QChar(u'0')); };
    const auto textOf = [](const FakeDriveSource::Drive &drive, const QString &path) {
        return QStringLiteral("%1 (%2)  (%3 free)").arg(drive.label, path.chopped(1), FormatSize(RoundUpTo4KiB(drive.free)));
    };
    const FakeDriveSource::Drive shareDrive{QStringLiteral("Share"), 100000000, 40000000};
    m_drives.set(A, Ok);
    for (int i = 0; i < hungDrives; ++i)
        m_drives.set(share(i), shareDrive);
    m_drives.set(B, Other);
    QVERIFY(TickAndSettle(*m_app));
    QCOMPARE(menuLayout().size(), hungDrives + 6);

    const auto listedDrives = [this] {
        QStringList paths;
        for (const QString &entry : menuLayout()) {
            if (entry.startsWith(u'/'))
                paths << entry;
        }
        return paths;
    };
    const auto noEntryReadsEmpty = [this, &listedDrives]() -> QString {
        for (const QString &path : listedDrives()) {
            if (entryFor(path)->text().contains(QStringLiteral("(0 bytes free)")))
                return entryFor(path)->text();
        }
        return {};
    };
    for (int i = 0; i < hungDrives; ++i)
        m_drives[share(i)].hangs = hangs;
    // A share that hangs from the start; its root answers unless every call hangs.
    const QString lateShare = QStringLiteral("/net/late/");
    FakeDriveSource::Drive late = shareDrive;
    late.hangs = hangs;
    const QStringList comers = {QStringLiteral("/mnt/new1/"), QStringLiteral("/mnt/new2/"), QStringLiteral("/mnt/new3/")};

    // Ticks 2 to 12; a drive that comes makes its tick a refreshing pass.
    for (int tick = 2; tick <= 12; ++tick) {
        const QByteArray where = "tick " + QByteArray::number(tick);
        if (tick == 3)
            m_drives.set(lateShare, late);
        const int comer = tick == 4 ? 0 : tick == 6 ? 1 : tick == 9 ? 2 : -1;
        if (comer >= 0)
            m_drives.set(comers.at(comer), Other);
        m_app->UpdateTrayIconMenu();
        // The next tick comes once every query out is one that hangs, and
        // no drive waits behind one that may yet prove slow.
        QTRY_VERIFY2(m_app->driveScanner()->queriesOut() == m_drives.hungQueries()
                         && m_app->driveScanner()->sharedCallsOut() == 0,
                     where.constData());
        const auto shows = [&](const QString &path, const FakeDriveSource::Drive &drive) {
            return QByteArray(where + ": " + (entryFor(path) ? entryFor(path)->text() : QStringLiteral("no entry")).toUtf8()
                              + " in " + menuLayout().join(u',').toUtf8() + ", expected " + textOf(drive, path).toUtf8());
        };
        QVERIFY2(entryFor(A) && entryFor(A)->text() == textOf(Ok, A), shows(A, Ok).constData());
        QVERIFY2(entryFor(B) && entryFor(B)->text() == textOf(Other, B), shows(B, Other).constData());
        for (int i = 0; i <= comer; ++i) {
            QVERIFY2(entryFor(comers.at(i)) && entryFor(comers.at(i))->text() == textOf(Other, comers.at(i)),
                     shows(comers.at(i), Other).constData());
        }
        QVERIFY2(noEntryReadsEmpty().isEmpty(), QByteArray(where + ": " + noEntryReadsEmpty().toUtf8()).constData());
        QVERIFY2(m_app->driveScanner()->threadCount() <= DriveScanner::MaxThreads, where.constData());
        QVERIFY(m_recorder.balloons.isEmpty());
        if (tick >= 4 && hangs == FakeDriveSource::Query::Volume) {
            // Listed, said plainly to be not answering.
            QVERIFY2(entryFor(lateShare), where.constData());
            QCOMPARE(entryFor(lateShare)->text(), QStringLiteral(" (/net/late)  (not answering)"));
        }
    }
    // A listed share keeps its entry and the figures it last gave, also
    // where not even its root answers.
    for (int i = 0; i < hungDrives; ++i) {
        QVERIFY2(entryFor(share(i)), qPrintable(share(i)));
        QCOMPARE(entryFor(share(i))->text(), textOf(shareDrive, share(i)));
    }

    // The shares answer again, just before tick 13: their answers may still
    // be on their way while it runs, so a share not listed yet (the late one,
    // whose root check hung) may miss it. Ticks are 3 s apart, long enough
    // for every answer to come, and tick 14 then lists it.
    m_drives.releaseHung();
    m_app->UpdateTrayIconMenu(); // tick 13
    QVERIFY(WaitUntilSettled(*m_app));
    m_app->UpdateTrayIconMenu(); // tick 14
    QVERIFY(WaitForTick(*m_app));
    QTRY_VERIFY2(listedDrives().size() == hungDrives + 6,
                 qPrintable(QStringLiteral("%1 listed: %2").arg(listedDrives().size()).arg(listedDrives().join(u','))));
    for (const QString &path : listedDrives()) {
        if (path.startsWith(QLatin1String("/net/share")))
            QTRY_COMPARE(entryFor(path)->text(), textOf(shareDrive, path));
    }
    QTRY_COMPARE(entryFor(lateShare)->text(), textOf(late, lateShare));
    QVERIFY(m_recorder.balloons.isEmpty());
}

// A change of the mount table is followed at once, outside the ticks and
// beside a tick still out: the new drive is listed with its figures, a gone
// one leaves, and the count of ticks to the next refreshing pass stays.
void TestTrayMenu::followMountsOutsideTheTicks()
{
    makeApp(true);
    m_drives.set(A, Ok);
    QVERIFY(TickAndSettle(*m_app)); // tick 1, refreshing
    QVERIFY(TickAndSettle(*m_app)); // tick 2
    m_drives.spaceQueries.clear();

    m_drives.set(B, Low);
    m_app->driveScanner()->followMounts();
    QVERIFY(WaitUntilSettled(*m_app));
    QCOMPARE(menuLayout().mid(0, 2), (QStringList{A, B}));
    QCOMPARE(entryFor(B)->text(), QStringLiteral("Beta (/mnt/b)  (%1 free)").arg(FormatSize(RoundUpTo4KiB(Low.free))));
    // Only the new drive was refreshed; a low one warns and turns the image.
    QCOMPARE(m_drives.spaceQueries, QStringList{B});
    QCOMPARE(m_recorder.balloons.size(), 1);
    QVERIFY(showsImage(m_app->tray()->icon(), QStringLiteral(":/app16_warning.png")));

    m_drives.remove(A);
    m_app->driveScanner()->followMounts();
    QVERIFY(WaitUntilSettled(*m_app));
    QCOMPARE(menuLayout().constFirst(), B);

    // A tick still out, waiting on a root check that hangs, holds nothing up.
    m_drives[B].hangs = FakeDriveSource::Query::Listing;
    m_app->UpdateTrayIconMenu(); // tick 3
    m_drives.set(C, Other);
    m_app->driveScanner()->followMounts();
    QTRY_VERIFY(entryFor(C));
    QVERIFY(!m_app->driveScanner()->isSettled());
    QCOMPARE(menuLayout().mid(0, 2), (QStringList{B, C}));
    QCOMPARE(entryFor(C)->text(), QStringLiteral("Gamma (/mnt/c)  (%1 free)").arg(FormatSize(RoundUpTo4KiB(Other.free))));
    m_drives.releaseHung();
    QVERIFY(WaitUntilSettled(*m_app));
    QCOMPARE(menuLayout().mid(0, 2), (QStringList{B, C}));

    // Ticks 4 and 5 refresh nothing; tick 6, five ticks after tick 1, does.
    m_drives.spaceQueries.clear();
    QVERIFY(TickAndSettle(*m_app));
    QVERIFY(TickAndSettle(*m_app));
    QCOMPARE(m_drives.spaceQueries, QStringList());
    QVERIFY(TickAndSettle(*m_app));
    QCOMPARE(m_drives.spaceQueries.size(), 2);
}

int main(int argc, char **argv)
{
    TestTrayMenu test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traymenu.moc"
