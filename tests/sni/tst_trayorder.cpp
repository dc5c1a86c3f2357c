// The icon in whatever tray comes, whenever it comes: the real program
// started before the tray's parts, through their restarts, and with no tray
// at all, on a private session bus with real hosts and dunst, on X11 and
// under Wayland (KIVVLE_SNI_SESSION=x11 or wayland), with real loop-mounted
// drives.
#include "../launch/launchrecords.h"
#include "app/statusnotifier.h"
#include "common/sizeformat.h"
#include "loopvolumes.h"
#include "snisession.h"
#include "sniprogram.h"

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

class TestTrayOrder : public QObject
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
    std::unique_ptr<Program> startProgram(const QString &name, bool warnings);
    QString waitForItem(Program &program);
    // The docked embedded icon (X11), empty until it is.
    QString waitForEmbeddedIcon(int ms);
    QString entryText(const QString &label, const QString &mountPoint) const;
    QString lowMessage() const;
    QList<QVariantMap> ourWarnings() const;
    // Empty when the item's menu holds both test drives and the fixed entries, else what it holds.
    QString menuProblem(const QString &item) const;
    bool isX11() const { return qgetenv("KIVVLE_SNI_SESSION") == "x11"; }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    std::unique_ptr<SniSession> m_session;
    QString m_okMount;
    QString m_lowMount;
    QString m_program;
    QString m_workDir;
    int m_runs = 0;
};

void TestTrayOrder::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    const QByteArray kind = qgetenv("KIVVLE_SNI_SESSION");
    QVERIFY2(kind == "x11" || kind == "wayland", "KIVVLE_SNI_SESSION must be x11 or wayland");

    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kivvle-order-XXXXXX"));
    QVERIFY(m_dir->isValid());
    const QString isolated = LoopVolumes::isolateMounts(
        {m_dir->path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).path(), QStringLiteral(KIVVLE_FAKE_MAIN),
         QCoreApplication::applicationDirPath()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));

    m_volumes = std::make_unique<LoopVolumes>(m_dir->path());
    m_okMount = m_volumes->mount(QStringLiteral("OrderOk"));
    m_lowMount = m_volumes->mount(LowLabel, QStringLiteral("OrderLow"));
    QVERIFY2(!m_okMount.isEmpty() && !m_lowMount.isEmpty(), "mkfs.ext4 or mount failed");
    QVERIFY(LoopVolumes::fillTo(m_lowMount, 0.03));

    const QString installDir = m_dir->filePath(QStringLiteral("install dir"));
    m_workDir = m_dir->filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(installDir) && QDir().mkpath(m_workDir));
    m_program = installDir + QStringLiteral("/KivvleHelper");
    QVERIFY(QFile::copy(QStringLiteral(KIVVLE_HELPER_BIN), m_program));
    QVERIFY(QFile::copy(QStringLiteral(KIVVLE_FAKE_MAIN), installDir + QStringLiteral("/Kivvle")));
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
    m_session = std::make_unique<SniSession>(isX11() ? SniSession::Kind::X11 : SniSession::Kind::Wayland);
    return m_session->start(m_dir->filePath(QStringLiteral("session %1").arg(++m_runs)), parts);
}

std::unique_ptr<Program> TestTrayOrder::startProgram(const QString &name, bool warnings)
{
    auto program = std::make_unique<Program>(m_program, m_dir->filePath(QStringLiteral("program %1 %2").arg(++m_runs).arg(name)),
                                              m_session->environment(), m_workDir);
    program->setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_dir->filePath(QStringLiteral("launches.jsonl")));
    program->writeWarningSetting(warnings);
    return program->start() ? std::move(program) : nullptr;
}

QString TestTrayOrder::waitForItem(Program &program)
{
    QStringList services;
    (void)QTest::qWaitFor([&] {
        services = m_session->itemsOf(program.process().processId());
        return !services.isEmpty() || program.process().state() == QProcess::NotRunning;
    }, 20000);
    return services.size() == 1 ? services.constFirst() : QString();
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

QString TestTrayOrder::entryText(const QString &label, const QString &mountPoint) const
{
    const QStorageInfo volume(mountPoint);
    return QStringLiteral("%1 (%2)  (%3 free)").arg(label, mountPoint, FormatSize(RoundUpTo4KiB(volume.bytesAvailable())));
}

QString TestTrayOrder::lowMessage() const
{
    const QStorageInfo low(m_lowMount);
    return QStringLiteral("The following disk space is low:\n\n%1 (%2) (%3 total, %4 free)\n")
        .arg(LowLabel, m_lowMount, FormatSize(RoundUpTo4KiB(low.bytesTotal())),
             FormatSize(RoundUpTo4KiB(low.bytesAvailable())));
}

QList<QVariantMap> TestTrayOrder::ourWarnings() const
{
    QList<QVariantMap> ours;
    const QList<QVariantMap> all = m_session->notifications();
    for (const QVariantMap &notification : all) {
        if (notification.value(QStringLiteral("body")).toString().contains(m_lowMount))
            ours << notification;
    }
    return ours;
}

QString TestTrayOrder::menuProblem(const QString &item) const
{
    bool ok = false;
    const QList<Sni::MenuEntry> entries = Sni::menuLayout(m_session->bus(), item, &ok);
    QStringList shown;
    for (const Sni::MenuEntry &entry : entries)
        shown << entry.toString();
    const qsizetype drives = entries.size() - 4;
    const bool whole = ok && drives >= 2 && shown.mid(drives) == QStringList{QStringLiteral("---"), QStringLiteral("Preferences..."),
                                                                             QStringLiteral("---"), QStringLiteral("Quit")}
                       && shown.contains(entryText(QStringLiteral("OrderOk"), m_okMount) + QStringLiteral(" [icon]"))
                       && shown.contains(entryText(LowLabel, m_lowMount) + QStringLiteral(" [icon]"));
    return whole ? QString() : shown.join(QStringLiteral(" | "));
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

    const std::unique_ptr<Program> program = startProgram(QStringLiteral("late"), false);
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

    if (late.testFlag(Part::EmbeddingTray)) {
        const QString icon = waitForEmbeddedIcon(10000);
        QVERIFY2(!icon.isEmpty(), "the icon did not dock in the embedding tray");
        const auto [red, green] = redAndGreen(m_session->windowImage(icon));
        QVERIFY2(green > 10 && red < green,
                 qPrintable(QStringLiteral("docked icon: %1 red, %2 green pixels").arg(red).arg(green)));
    } else {
        const QString item = waitForItem(*program);
        QVERIFY2(!item.isEmpty(), "the program registered no item with the late tray");
        const QDBusConnection bus = m_session->bus();
        const QString difference = pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)), QStringLiteral(":/app16.png"));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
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

    const std::unique_ptr<Program> program = startProgram(QStringLiteral("restarts"), true);
    QVERIFY(program);
    const QDBusConnection bus = m_session->bus();
    QString item;
    if (embedding) {
        QVERIFY2(!waitForEmbeddedIcon(10000).isEmpty(), "the icon did not dock");
    } else {
        item = waitForItem(*program);
        QVERIFY(!item.isEmpty());
        // The first refresh warns, through the notification server.
        QTRY_COMPARE_WITH_TIMEOUT(ourWarnings().size(), 1, Tick + Slack + 5000);
        QString difference;
        QTRY_VERIFY2_WITH_TIMEOUT((difference = pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                                  QStringLiteral(":/app16_warning.png")))
                                      .isEmpty(),
                                  qPrintable(difference), 5000);
    }
    // With an embedding tray the balloon is the program's own: nothing reaches the server.
    const int warnings = embedding ? 0 : 1;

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
        const auto showsWarningImage = [&] {
            const QPair<int, int> counts = redAndGreen(m_session->windowImage(icon));
            return counts.first > 10 && counts.second < counts.first;
        };
        QTRY_VERIFY_WITH_TIMEOUT(showsWarningImage(), Tick + Slack);
    } else {
        item = waitForItem(*program);
        QVERIFY2(!item.isEmpty(), "the item did not come back");
        const QString difference = pictureDifference(Sni::iconPixmap(bus, item, QSize(16, 16)),
                                                     QStringLiteral(":/app16_warning.png"));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        QCOMPARE(Sni::toolTip(bus, item).title, ProgramName);
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = menuProblem(item)).isEmpty(), qPrintable(problem), 10000);
    }

    // The next refreshing pass (tick 6) does not warn again: the tray's return is no new low drive.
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

    const std::unique_ptr<Program> program = startProgram(QStringLiteral("no tray"), true);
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
    const QString difference = pictureDifference(Sni::iconPixmap(m_session->bus(), item, QSize(16, 16)),
                                                 QStringLiteral(":/app16_warning.png"));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QString problem;
    QTRY_VERIFY2_WITH_TIMEOUT((problem = menuProblem(item)).isEmpty(), qPrintable(problem), 10000);

    const qint64 afterSixthTick = 6 * Tick + Slack;
    if (program->runningFor() < afterSixthTick)
        QTest::qWait(int(afterSixthTick - program->runningFor()));
    QCOMPARE(ourWarnings().size(), 1);

    QCOMPARE(program->handOff({QStringLiteral("-q")}), 0);
    QVERIFY(program->process().waitForFinished(20000));
}


QTEST_GUILESS_MAIN(TestTrayOrder)

#include "tst_trayorder.moc"
