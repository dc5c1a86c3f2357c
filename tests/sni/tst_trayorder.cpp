// The icon in whatever tray comes, whenever it comes: the real program
// started before the tray's parts, through their restarts, and with no tray
// at all, on a private session bus with real hosts and dunst, on X11 and
// under Wayland (KIVVLE_SNI_SESSION=x11 or wayland), with real loop-mounted
// drives.
#include "statusnotifiertext.h"
#include "drivetexts.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "snitestbase.h"

#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

using Part = SniSession::Part;
using Parts = SniSession::Parts;

const QString ProgramName = QStringLiteral("Kivvle");
// Read as markup, this label would lose its tags and its "&".
const QString LowLabel = QStringLiteral("R&D <b>x</b>");
constexpr int Tick = 3000;
constexpr int Slack = 2000;
// Long enough for the program to have made up its mind about the tray.
constexpr int TrayLateBy = 4000;

// Pixels that are clearly red or clearly green: the warning image against the normal one.
QPair<int, int> redAndGreen(const QImage &image)
{
    int red = 0, green = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            red += qRed(pixel) > qGreen(pixel) + 60;
            green += qGreen(pixel) > qRed(pixel) + 60;
        }
    }
    return {red, green};
}

} // namespace

Q_DECLARE_METATYPE(SniSession::Parts)

class TestTrayOrder : public SniTestBase
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void trayLate_data();
    void trayLate();
    void trayRestarts_data();
    void trayRestarts();
    void noTray();

private:
    QString startSession(Parts parts);
    // The docked embedded icon (X11), empty until it is.
    QString waitForEmbeddedIcon(int ms);
    bool showsWarningImage(const QString &icon) const;
    QString lowMessage() const { return LowSpaceMessage(LowLabel, m_lowMount); }
    // Empty when the item's menu holds both test drives and the fixed entries, else what it holds.
    QString menuProblem(const QString &item) const;

    int m_runs = 0;
};

void TestTrayOrder::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    const QString prepared = setUpDrivesAndProgram(QStringLiteral("kivvle-order"), {QStringLiteral("OrderOk"), QString()},
                                                   {LowLabel, QStringLiteral("OrderLow")});
    QVERIFY2(prepared.isEmpty(), qPrintable(prepared));
}

void TestTrayOrder::cleanup()
{
    // Each check has a session of its own; its programs end first.
    m_session.reset();
}

void TestTrayOrder::cleanupTestCase()
{
    m_session.reset();
    m_volumes.reset();
    m_dir.reset();
}

QString TestTrayOrder::startSession(Parts parts)
{
    m_session = std::make_unique<SniSession>(sessionKind());
    return m_session->start(m_dir->filePath(QStringLiteral("session %1").arg(++m_runs)), parts);
}

QString TestTrayOrder::waitForEmbeddedIcon(int ms)
{
    QString icon;
    (void)QTest::qWaitFor([&] {
        const QStringList windows = m_session->visibleWindows(QStringLiteral("KivvleHelper"));
        for (const QString &window : windows) {
            if (m_session->windowImage(window).size() == QSize(22, 22))
                icon = window;
        }
        return !icon.isEmpty();
    }, ms);
    return icon;
}

bool TestTrayOrder::showsWarningImage(const QString &icon) const
{
    const QPair<int, int> counts = redAndGreen(m_session->windowImage(icon));
    return counts.first > 10 && counts.second < counts.first;
}

QString TestTrayOrder::menuProblem(const QString &item) const
{
    bool ok = false;
    const QList<Sni::MenuEntry> entries = Sni::menuLayout(m_session->bus(), item, &ok);
    if (!ok)
        return QStringLiteral("the menu could not be read");
    return Sni::menuProblem(entries, {DriveEntryText(QStringLiteral("OrderOk"), m_okMount), DriveEntryText(LowLabel, m_lowMount)});
}

void TestTrayOrder::trayLate_data()
{
    QTest::addColumn<Parts>("first");
    QTest::addColumn<Parts>("late");

    QTest::addRow("watcher and host late") << Parts() << (Parts(Part::Watcher) | Part::Host);
    QTest::addRow("watcher up, host late") << Parts(Part::Watcher) << Parts(Part::Host);
    if (isX11())
        QTest::addRow("embedding tray late") << Parts() << Parts(Part::EmbeddingTray);
}

void TestTrayOrder::trayLate()
{
    QFETCH(Parts, first);
    QFETCH(Parts, late);
    const QString error = startSession(first);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("late"), false);
    QVERIFY(program);
    // The program waits for a tray, and shows nowhere meanwhile.
    QTest::qWait(TrayLateBy);
    QCOMPARE(program->process().state(), QProcess::Running);
    QVERIFY(m_session->itemsOf(program->process().processId()).isEmpty());
    QVERIFY(m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty());

    for (const Part part : {Part::Watcher, Part::Host, Part::EmbeddingTray}) {
        if (late.testFlag(part)) {
            const QString lateError = m_session->startPart(part);
            QVERIFY2(lateError.isEmpty(), qPrintable(lateError));
        }
    }

    // One test drive is low: by now the first refresh has set the warning image.
    if (late.testFlag(Part::EmbeddingTray)) {
        const QString icon = waitForEmbeddedIcon(10000);
        QVERIFY2(!icon.isEmpty(), "the icon did not dock in the embedding tray");
        // Drawn once docked.
        QTRY_VERIFY_WITH_TIMEOUT(showsWarningImage(icon), 5000);
    } else {
        const QString item = waitForItem(*program);
        QVERIFY2(!item.isEmpty(), "the program registered no item with the late tray");
        const QDBusConnection bus = m_session->bus();
        // On a loaded machine the first refresh may come only now.
        QString difference;
        QTRY_VERIFY2_WITH_TIMEOUT((difference = Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                                  QStringLiteral(":/app16_warning.png")))
                                      .isEmpty(),
                                  qPrintable(difference), Tick + Slack);
        QCOMPARE(Sni::toolTip(bus, item).title, ProgramName);
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = menuProblem(item)).isEmpty(), qPrintable(problem), 10000);
        // Only our own item: Qt made none of its own beside it, and nothing docked.
        QCOMPARE(m_session->itemsOf(program->process().processId()), QStringList{item});
        QVERIFY(m_session->visibleWindows(QStringLiteral("KivvleHelper")).isEmpty());
    }

    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY(program->process().waitForFinished(20000));
    QCOMPARE(program->process().exitCode(), 0);
}

void TestTrayOrder::trayRestarts_data()
{
    QTest::addColumn<Parts>("parts");

    QTest::addRow("watcher and host") << (Parts(Part::Watcher) | Part::Host);
    if (isX11())
        QTest::addRow("embedding tray") << Parts(Part::EmbeddingTray);
}

void TestTrayOrder::trayRestarts()
{
    QFETCH(Parts, parts);
    const QString error = startSession(parts);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const bool embedding = parts.testFlag(Part::EmbeddingTray);

    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("restarts"), true);
    QVERIFY(program);
    const QDBusConnection bus = m_session->bus();
    QString item;
    if (embedding) {
        const QString icon = waitForEmbeddedIcon(10000);
        QVERIFY2(!icon.isEmpty(), "the icon did not dock");
        // The first refresh warns (a balloon, or a notification if it came
        // before the icon docked) and sets the warning image.
        QTRY_VERIFY_WITH_TIMEOUT(showsWarningImage(icon), Tick + Slack + 5000);
    } else {
        item = waitForItem(*program);
        QVERIFY(!item.isEmpty());
        // The first refresh warns, through the notification server.
        QTRY_COMPARE_WITH_TIMEOUT(ourWarnings().size(), 1, Tick + Slack + 5000);
        QString difference;
        QTRY_VERIFY2_WITH_TIMEOUT((difference = Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                                  QStringLiteral(":/app16_warning.png")))
                                      .isEmpty(),
                                  qPrintable(difference), 5000);
    }
    const qsizetype warnings = ourWarnings().size();

    // Killed as a crash leaves them, then started again.
    const Parts stopped = embedding ? Parts(Part::EmbeddingTray) : (Parts(Part::Watcher) | Part::Host);
    for (const Part part : {Part::Host, Part::Watcher, Part::EmbeddingTray}) {
        if (stopped.testFlag(part))
            m_session->stopPart(part);
    }
    QTest::qWait(1000);
    QCOMPARE(program->process().state(), QProcess::Running);
    for (const Part part : {Part::Watcher, Part::Host, Part::EmbeddingTray}) {
        if (stopped.testFlag(part)) {
            const QString restartError = m_session->startPart(part);
            QVERIFY2(restartError.isEmpty(), qPrintable(restartError));
        }
    }

    // Back, with the current entries and the warning image.
    if (embedding) {
        const QString icon = waitForEmbeddedIcon(10000);
        QVERIFY2(!icon.isEmpty(), "the icon did not dock again");
        QTRY_VERIFY_WITH_TIMEOUT(showsWarningImage(icon), Tick + Slack);
    } else {
        item = waitForItem(*program);
        QVERIFY2(!item.isEmpty(), "the item did not come back");
        const QString difference = Sni::pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                     QStringLiteral(":/app16_warning.png"));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        QCOMPARE(Sni::toolTip(bus, item).title, ProgramName);
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = menuProblem(item)).isEmpty(), qPrintable(problem), 10000);
    }

    // The next refreshing pass (tick 6) does not warn again: the tray's return
    // is no new low drive. The one wait for it on each kind of tray.
    const qint64 afterSixthTick = 6 * Tick + Slack;
    if (program->runningFor() < afterSixthTick)
        QTest::qWait(int(afterSixthTick - program->runningFor()));
    QCOMPARE(ourWarnings().size(), warnings);
    if (embedding) {
        // The icon alone: no second balloon beside it.
        QCOMPARE(m_session->visibleWindows(QStringLiteral("KivvleHelper")).size(), 1);
    }

    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY(program->process().waitForFinished(20000));
}

void TestTrayOrder::noTray()
{
    const QString error = startSession(Parts());
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const std::unique_ptr<HelperProcess> program = startProgram(QStringLiteral("no tray"), true);
    QVERIFY(program);
    // The warning still reaches the user, as a desktop notification; dunst
    // reads bodies as markup, so the label arrives escaped and shows as it is.
    QTRY_COMPARE_WITH_TIMEOUT(ourWarnings().size(), 1, Tick + Slack + 5000);
    const QVariantMap notification = ourWarnings().constFirst();
    QCOMPARE(notification.value(QStringLiteral("summary")).toString(), QStringLiteral("Warning"));
    QCOMPARE(notification.value(QStringLiteral("appname")).toString(), ProgramName);
    QCOMPARE(notification.value(QStringLiteral("body")).toString(), NotificationBody(lowMessage(), true));
    QVERIFY2(notification.value(QStringLiteral("body")).toString().contains(QStringLiteral("R&amp;D &lt;b&gt;x&lt;/b&gt;")),
             qPrintable(notification.value(QStringLiteral("body")).toString()));
    // What dunst draws: the markup it made of the body keeps the label as text.
    QVERIFY2(notification.value(QStringLiteral("message")).toString().contains(QStringLiteral("R&amp;D &lt;b&gt;x&lt;/b&gt;")),
             qPrintable(notification.value(QStringLiteral("message")).toString()));
    QCOMPARE(program->process().state(), QProcess::Running);

    // A tray that comes later shows the icon.
    for (const Part part : {Part::Watcher, Part::Host}) {
        const QString lateError = m_session->startPart(part);
        QVERIFY2(lateError.isEmpty(), qPrintable(lateError));
    }
    const QString item = waitForItem(*program);
    QVERIFY2(!item.isEmpty(), "the program registered no item with the late tray");
    const QString difference = Sni::pictureDifference(Sni::iconPixmap(m_session->bus(), item, QSize(16, 16)),
                                                 QStringLiteral(":/app16_warning.png"));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QString problem;
    QTRY_VERIFY2_WITH_TIMEOUT((problem = menuProblem(item)).isEmpty(), qPrintable(problem), 10000);
    // That the tray's coming is no new low drive, to be warned about again at
    // the next refreshing pass, trayRestarts shows.

    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY(program->process().waitForFinished(20000));
}


QTEST_GUILESS_MAIN(TestTrayOrder)

#include "tst_trayorder.moc"
