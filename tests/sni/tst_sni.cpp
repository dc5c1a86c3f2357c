// The tray where the desktop shows it as a StatusNotifierItem: the real
// program against a real host and a real notification daemon on a private
// session bus, on X11 and under Wayland (KIVVLE_SNI_SESSION=x11 or wayland),
// with real loop-mounted drives.
#include "drivetexts.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "snitestbase.h"
#include "virtualdesktop.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QDateTime>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

// The sides of a choice: what the user does and what the program must start.
enum class Choice { Activate, DoubleClick, SecondaryActivate, ContextMenu, DriveEntry, Preferences, Quit };

const QString ProgramName = QStringLiteral("Kivvle");
const QString OkLabel = QStringLiteral("Sni_Ok&Co&");
// The program's menu refresh: a drive comes and goes with the next tick; a
// refreshing pass (space, labels, warnings) comes on every fifth.
constexpr int Tick = 3000;
// Slack for a loaded machine on top of the program's own intervals.
constexpr int Slack = 2000;

} // namespace

Q_DECLARE_METATYPE(Choice)

class TestSni : public SniTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void itemRegistersAndLeaves();
    void menuFollowsDrives();
    void choices_data();
    void choices();
    void warningNotification();
    void clickOnTheNotification();
    void singleInstance();

private:
    QString lowMessage() const { return LowSpaceMessage(QStringLiteral("SniLow"), m_lowMount); }

    // The one program the choices go through, row after row.
    std::unique_ptr<HelperProcess> m_chooser;
    QString m_chooserItem;
    qsizetype m_accounted = 0;
};

void TestSni::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    // Hosts read "_" as a mnemonic mark and Qt's export makes one of the first "&":
    // both must still show as themselves.
    const QString prepared = setUpDrivesAndProgram(QStringLiteral("kivvle-sni"), {OkLabel, QStringLiteral("SniOk")},
                                                   {QStringLiteral("SniLow"), QString()});
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
    m_session = std::make_unique<SniSession>(sessionKind());
    const QString error = m_session->start(m_dir->filePath(QStringLiteral("session")));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Every check needs the whole session: a part that ended says why.
void TestSni::init()
{
    const QString ended = m_session->endedParts();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
}

void TestSni::cleanup()
{
    const QString ended = m_session->endedParts();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
}

void TestSni::cleanupTestCase()
{
    m_chooser.reset();
    // Unmount before the images' folder goes.
    m_volumes.reset();
    m_session.reset();
    m_dir.reset();
}

void TestSni::itemRegistersAndLeaves()
{
    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("item"), false);
    QVERIFY(program);
    const QString item = waitForItem(*program);
    QVERIFY2(!item.isEmpty(), "the program registered no item with the watcher");

    const QDBusConnection bus = m_session->bus();
    // The program's image, and the two images tell apart.
    const QImage shown = Sni::iconPixmap(bus, item, QSize(16, 16));
    const QString difference = Sni::pictureDifference(shown, QStringLiteral(":/app16.png"));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QVERIFY(!Sni::pictureDifference(shown, QStringLiteral(":/app16_warning.png")).isEmpty());

    const Sni::ToolTip tip = Sni::toolTip(bus, item);
    QCOMPARE(tip.title, ProgramName);
    QCOMPARE(tip.text, QString());
    QCOMPARE(Sni::property(bus, item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
                           QStringLiteral("Status")).toString(), QStringLiteral("Active"));

    // "-q" from a later start ends it, and the item leaves the watcher and the bus.
    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(program->process().waitForFinished(20000), "the program did not end");
    QCOMPARE(program->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->process().exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_session->owner(item).isEmpty(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(!m_session->registeredItems().join(u' ').contains(item),
                              qPrintable(m_session->registeredItems().join(u' ')), 10000);
}

void TestSni::menuFollowsDrives()
{
    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("menu"), false);
    QVERIFY(program);
    const QString item = waitForItem(*program);
    QVERIFY(!item.isEmpty());
    const QDBusConnection bus = m_session->bus();

    // The first tick fills the menu: drive entries, then the fixed ones.
    QList<Sni::MenuEntry> entries;
    QTRY_VERIFY_WITH_TIMEOUT((entries = Sni::menuLayout(bus, item)).size() >= 6, Tick + Slack + 5000);
    const QString layout = Sni::describe(entries);
    const qsizetype drives = entries.size() - 4;
    const QString okText = DriveEntryText(OkLabel, m_okMount);
    const QString lowText = DriveEntryText(QStringLiteral("SniLow"), m_lowMount);
    const QString problem = Sni::menuProblem(entries, {okText, lowText});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QStringList texts;
    for (qsizetype i = 0; i < drives; ++i)
        texts << entries.at(i).label;
    // The gauges as the host gets them: the nearly full drive's bar is red.
    const auto redPixels = [&](const QString &text) {
        const QImage icon = QImage::fromData(entries.at(texts.indexOf(text)).iconData);
        int red = 0;
        for (int y = icon.height() * 2 / 3; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                const QRgb pixel = icon.pixel(x, y);
                red += qAlpha(pixel) > 128 && qRed(pixel) > qGreen(pixel) + 40 && qRed(pixel) > qBlue(pixel) + 40;
            }
        }
        return red;
    };
    const int lowRed = redPixels(lowText);
    const int okRed = redPixels(okText);
    QVERIFY2(lowRed > okRed + 5, qPrintable(QStringLiteral("red gauge pixels: low %1, ok %2").arg(lowRed).arg(okRed)));

    // A drive mounted now is listed with the next tick, after the others;
    // unmounted, it goes with the next tick.
    const QString newMount = m_volumes->mount(QStringLiteral("SniNew"));
    QVERIFY(!newMount.isEmpty());
    const auto unmount = qScopeGuard([&] { m_volumes->unmount(newMount); });
    // (Its free space still settles in the first moments after mounting.)
    QTRY_VERIFY2_WITH_TIMEOUT((entries = Sni::menuLayout(bus, item)).size() == drives + 5
                                  && entries.at(drives).label == DriveEntryText(QStringLiteral("SniNew"), newMount),
                              qPrintable(Sni::describe(entries) + QStringLiteral("\nexpected at %1: ").arg(drives)
                                         + DriveEntryText(QStringLiteral("SniNew"), newMount)),
                              Tick + Slack);
    QVERIFY(!QImage::fromData(entries.at(drives).iconData).isNull());
    QVERIFY(m_volumes->unmount(newMount));
    QTRY_VERIFY2_WITH_TIMEOUT((entries = Sni::menuLayout(bus, item)).size() == drives + 4, qPrintable(Sni::describe(entries)),
                              Tick + Slack);
    QCOMPARE(Sni::describe(entries), layout);

    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY(program->process().waitForFinished(20000));
}

void TestSni::choices_data()
{
    QTest::addColumn<Choice>("choice");
    QTest::addColumn<QList<QStringList>>("expected");

    // The rows run in this order against one running program; "Quit" ends it.
    QTest::addRow("left click: Activate") << Choice::Activate << QList<QStringList>{{}};
    // The protocol has no double click: one start per Activate the host
    // sends. gtk-sni-tray-standalone sends one per press and one more for
    // GTK's double press; under Wayland the test sends one per click.
    const bool gtkHost = qgetenv("KIVVLE_SNI_SESSION") == "x11";
    QTest::addRow("double click: Activate per click") << Choice::DoubleClick
                                                      << QList<QStringList>(gtkHost ? 3 : 2, QStringList());
    QTest::addRow("middle click: SecondaryActivate") << Choice::SecondaryActivate << QList<QStringList>();
    // What a host that draws no menu (swaybar) sends for a right click: the
    // program shows the menu itself, and nothing starts.
    QTest::addRow("ContextMenu") << Choice::ContextMenu << QList<QStringList>();
    QTest::addRow("drive entry") << Choice::DriveEntry
                                 << QList<QStringList>{{QStringLiteral("-d ") + m_okMount + u'/'}};
    QTest::addRow("Preferences...") << Choice::Preferences << QList<QStringList>{{QStringLiteral("-p")}};
    QTest::addRow("Quit") << Choice::Quit << QList<QStringList>{{QStringLiteral("-q")}};
}

void TestSni::choices()
{
    QFETCH(Choice, choice);
    QFETCH(QList<QStringList>, expected);
    const QDBusConnection bus = m_session->bus();

    if (!m_chooser) {
        // The clicks go to the one item the bar shows: the earlier checks'
        // programs have left the watcher, and the bar shows none of them.
        QTRY_VERIFY2_WITH_TIMEOUT(m_session->registeredItems().isEmpty(),
                                  qPrintable(m_session->registeredItems().join(u' ')), 10000);
        if (m_session->kind() == SniSession::Kind::X11
            && !VirtualDesktop::waitFor([&] { return m_session->noItemDrawn(); }, 5000)) {
            // gtk-sni-tray-standalone handles an item's property signals on
            // threads of their own: one it fetched from the item just before
            // the item left, handled after the item's removal, makes it draw
            // the item anew, for good. A host started now draws only what the
            // watcher lists; its logs of the kept item stay with the artefacts.
            qInfo("the host still draws an item the watcher dropped (%s): host restarted",
                  qPrintable(m_session->keepLogs()));
            m_session->stopPart(SniSession::Part::Host);
            const QString restarted = m_session->startPart(SniSession::Part::Host);
            QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
            QVERIFY2(VirtualDesktop::waitFor([&] { return m_session->noItemDrawn(); }, 10000),
                     "a new host draws an item with none registered");
        }
        m_chooser = startProgram(QStringLiteral("choices"), false);
        QVERIFY(m_chooser);
        m_chooserItem = waitForItem(*m_chooser);
        QVERIFY(!m_chooserItem.isEmpty());
    }
    QVERIFY2(m_chooser->process().state() == QProcess::Running, "the program is not running");
    const auto accounted = qScopeGuard([&] { m_accounted += expected.size(); });
    const bool x11 = m_session->kind() == SniSession::Kind::X11;

    if (choice == Choice::ContextMenu) {
        // For the host's point (its bar's right end), the program shows its
        // own menu below it, off the point; Escape closes it.
        const QPoint at(1011, 12);
        QVERIFY(Sni::callItem(bus, m_chooserItem, QStringLiteral("ContextMenu"), {at.x(), at.y()}));
        QString menu;
        QTRY_VERIFY2_WITH_TIMEOUT(!(menu = programMenu()).isEmpty(), "no menu opened", 10000);
        const QRect area = m_session->windowGeometry(menu);
        QVERIFY2(!area.contains(at) && area.top() > at.y(), qPrintable(QStringLiteral("the menu opened at %1,%2 %3x%4")
                                                   .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())));
        // A key pressed while the menu is still on its way to the screen
        // (focus, grab) is lost: pressed again until it closes.
        bool closed = false;
        for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
            QVERIFY(m_session->keys({QStringLiteral("Escape")}));
            closed = VirtualDesktop::waitFor([&] { return programMenu().isEmpty(); }, 2000);
        }
        QVERIFY2(closed, "Escape did not close the menu");
    } else if (choice == Choice::Activate || choice == Choice::DoubleClick || choice == Choice::SecondaryActivate) {
        const bool doubleClick = choice == Choice::DoubleClick;
        if (x11) {
            // The host turns a left click into Activate, a middle click into SecondaryActivate.
            QVERIFY(m_session->clickItem(choice == Choice::SecondaryActivate ? 2 : 1, doubleClick));
        } else {
            // swaybar draws no item it learns of from this watcher (tst_swaymenu
            // clicks one it watches itself): the calls it makes for the clicks.
            for (int click = 0; click < (doubleClick ? 2 : 1); ++click) {
                QVERIFY(Sni::callItem(bus, m_chooserItem,
                                      choice == Choice::SecondaryActivate ? QStringLiteral("SecondaryActivate")
                                                                          : QStringLiteral("Activate"),
                                      {0, 0}));
            }
        }
    } else {
        // Menu entries exist from the first tick on.
        QList<Sni::MenuEntry> entries;
        QTRY_VERIFY_WITH_TIMEOUT((entries = Sni::menuLayout(bus, m_chooserItem)).size() >= 6, Tick + Slack + 5000);
        const QString wanted = choice == Choice::DriveEntry    ? DriveEntryText(OkLabel, m_okMount)
                               : choice == Choice::Preferences ? QStringLiteral("Preferences...")
                                                               : QStringLiteral("Quit");
        int position = 0;   // among the entries a user can pick, from 1
        const int id = Sni::entryFor(entries, wanted, &position);
        QVERIFY2(id >= 0, qPrintable(wanted + QStringLiteral(" not in ") + Sni::describe(entries)));
        if (x11) {
            // A right click opens the menu the host draws; the keys pick the entry there.
            QVERIFY(m_session->openMenuWindow().isEmpty());
            QVERIFY(m_session->clickItem(3));
            QString menu;
            QTRY_VERIFY2_WITH_TIMEOUT(!(menu = m_session->openMenuWindow()).isEmpty(), "the host's menu did not open",
                                      10000);
            QStringList keys(position, QStringLiteral("Down"));
            QVERIFY(m_session->keys(keys << QStringLiteral("Return")));
            QTRY_VERIFY2_WITH_TIMEOUT(m_session->openMenuWindow().isEmpty(), "the host's menu did not close", 10000);
        } else {
            // What a host that draws the menu sends when it opens and when an entry is chosen.
            QVERIFY(Sni::callMenu(bus, m_chooserItem, QStringLiteral("AboutToShow"), {0}));
            QVERIFY(Sni::callMenu(bus, m_chooserItem, QStringLiteral("Event"),
                                  {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)),
                                   uint(QDateTime::currentSecsSinceEpoch())}));
        }
    }

    if (choice == Choice::Quit) {
        QVERIFY2(m_chooser->process().waitForFinished(20000), "the program did not end");
        QCOMPARE(m_chooser->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_chooser->process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_session->owner(m_chooserItem).isEmpty(), 10000);
    } else if (expected.isEmpty()) {
        // Nothing to wait for: a start of its own would turn up among the next row's records.
        QTest::qWait(500);
    }

    // Records are read from where the earlier rows' expected ones end, so a
    // stray start of an earlier row fails the row that sees it.
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_records).size() >= m_accounted + expected.size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(m_accounted)), expected);
}

void TestSni::warningNotification()
{
    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("warnings"), true);
    QVERIFY(program);
    const QString item = waitForItem(*program);
    QVERIFY(!item.isEmpty());
    const auto quit = qScopeGuard([&] { program->handOff({QStringLiteral("-q")}); });
    const QDBusConnection bus = m_session->bus();

    // The first refresh warns about the low drive once, through the daemon.
    QTRY_VERIFY2_WITH_TIMEOUT(!ourWarnings().isEmpty(), "no notification after the first refresh",
                              Tick + Slack + 5000);
    QCOMPARE(ourWarnings().size(), 1);
    const QVariantMap notification = ourWarnings().constFirst();
    QCOMPARE(notification.value(QStringLiteral("summary")).toString(), QStringLiteral("Warning"));
    QCOMPARE(notification.value(QStringLiteral("body")).toString(), lowMessage());
    QCOMPARE(notification.value(QStringLiteral("appname")).toString(), ProgramName);

    // The item shows the warning image; its tool tip's title stays the
    // program's name while the notification shows, not the balloon's texts,
    // and its text and the item's status say that the drive is low (other
    // drives of this machine may be low too).
    QString difference;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (difference = Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)), QStringLiteral(":/app16_warning.png")))
            .isEmpty(),
        qPrintable(difference), 5000);
    const Sni::ToolTip tip = Sni::toolTip(bus, item);
    QCOMPARE(tip.title, ProgramName);
    QVERIFY2(tip.text.startsWith(QStringLiteral("Low on space: "))
                 && tip.text.contains(QStringLiteral("SniLow (%1)").arg(m_lowMount)),
             qPrintable(tip.text));
    QCOMPARE(tip.iconName, QString());
    QCOMPARE(Sni::property(bus, item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
                           QStringLiteral("Status")).toString(), QStringLiteral("NeedsAttention"));

    // Off forgets the warned drive; on again warns once more at the next
    // refreshing pass (tick 6). That it warns only once otherwise is shown
    // across a restart of the tray, by tst_trayorder's trayRestarts.
    QCOMPARE(program->handOff({QStringLiteral("-w"), QStringLiteral("0")}), 0);
    QCOMPARE(program->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ourWarnings().size() >= 2, 6 * Tick + Slack + 10000);
    QCOMPARE(ourWarnings().size(), 2);
    QCOMPARE(ourWarnings().constLast().value(QStringLiteral("body")).toString(), lowMessage());
    QCOMPARE(Sni::toolTip(bus, item).title, ProgramName);
}

// dunst lists "actions": a click on the warning (its default action) starts
// Kivvle on the low drive, exactly as its menu entry does.
void TestSni::clickOnTheNotification()
{
    // What earlier functions left shown is closed, and stays in the history.
    const qsizetype earlier = ourWarnings().size();
    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("click"), true);
    QVERIFY(program);
    QVERIFY(!waitForItem(*program).isEmpty());
    const auto quit = qScopeGuard([&] { program->handOff({QStringLiteral("-q")}); });

    // The first refresh warns; dunst shows it for its 10 s.
    QTRY_VERIFY2_WITH_TIMEOUT(m_session->notificationsShown() == 1, "no notification after the first refresh",
                              Tick + Slack + 5000);
    const qsizetype before = readLaunchRecords(m_records).size();
    QVERIFY(m_session->clickNewestNotification());
    QTRY_VERIFY2_WITH_TIMEOUT(readLaunchRecords(m_records).size() > before, "a click on the notification started nothing",
                              10000);
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(m_fake), 0, 10000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_records).mid(before)),
             QList<QStringList>{{QStringLiteral("-d ") + m_lowMount + u'/'}});
    // It was the low drive's one warning.
    QCOMPARE(ourWarnings().size(), earlier + 1);
}

void TestSni::singleInstance()
{
    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("single"), false);
    QVERIFY(program);
    const QString item = waitForItem(*program);
    QVERIFY(!item.isEmpty());
    const QStringList before = m_session->registeredItems();

    // A later plain start hands over and ends; no second item appears.
    QCOMPARE(program->handOff({}), 0);
    QCOMPARE(program->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    const QStringList after = m_session->registeredItems();
    QVERIFY2(after == before, qPrintable(QStringLiteral("before: %1; after: %2").arg(before.join(u' '), after.join(u' '))));
    QCOMPARE(m_session->itemsOf(program->process().processId()), QStringList{item});
    QCOMPARE(program->process().state(), QProcess::Running);

    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY(program->process().waitForFinished(20000));
    QCOMPARE(program->process().exitCode(), 0);
    // With nobody running, "-q" has nothing to end and shows no item.
    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_session->owner(item).isEmpty(), 10000);
}

QTEST_GUILESS_MAIN(TestSni)

#include "tst_sni.moc"
