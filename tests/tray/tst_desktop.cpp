// The tray as a user meets it: the real program on a real X server with a
// real tray host, and real loop-mounted drives, one of them nearly full.
#include "helperapp.h"
#include "balloonrecorder.h"
#include "drivetexts.h"
#include "helperprocess.h"
#include "imagedistance.h"
#include "loopvolumes.h"
#include "menuentries.h"
#include "ticks.h"
#include "usersettings.h"
#include "virtualdesktop.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

bool looksGreenYellow(const QColor &colour)
{
    return colour.isValid() && colour.green() > colour.red() && colour.red() > colour.blue();
}

bool looksRed(const QColor &colour)
{
    return colour.isValid() && colour.red() > colour.green() + 20 && colour.red() > colour.blue() + 20;
}

QString describe(const QColor &colour)
{
    return QStringLiteral("rgb(%1, %2, %3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
}

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void menuWarningAndImage();
    void warningsSwitchedByMessages();
    void frozenInstanceKeepsWarnings();
    void inProcess();

private:
    QString drivePath(const QString &mountPoint) const { return mountPoint + u'/'; }
    QString lowMessage() const { return LowSpaceMessage(QStringLiteral("DeskLow"), m_lowMount); }
    std::unique_ptr<HelperProcess> startHelper(const QString &name, bool warnings);
    // With warnings off, once its first refresh has turned the icon red without a balloon.
    bool refreshedSilently(HelperProcess &helper);

    QTemporaryDir m_dir;
    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<LoopVolumes> m_volumes;
    QString m_okMount;
    QString m_lowMount;
};

void TestDesktop::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    QVERIFY(m_dir.isValid());

    m_desktop = std::make_unique<VirtualDesktop>();
    const QString error = m_desktop->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    m_volumes = std::make_unique<LoopVolumes>(m_dir.path());
    m_okMount = m_volumes->mount(QStringLiteral("DeskOk"));
    m_lowMount = m_volumes->mount(QStringLiteral("DeskLow"));
    QVERIFY2(!m_okMount.isEmpty() && !m_lowMount.isEmpty(), "mkfs.ext4 or mount failed");
    QVERIFY(LoopVolumes::fillTo(m_lowMount, 0.03));

    const QStorageInfo ok(m_okMount), low(m_lowMount);
    QVERIFY(!HelperApp::IsLowOnSpace(ok.bytesAvailable(), ok.bytesTotal()));
    QVERIFY2(HelperApp::IsLowOnSpace(low.bytesAvailable(), low.bytesTotal()),
             qPrintable(QStringLiteral("%1 of %2 free").arg(low.bytesAvailable()).arg(low.bytesTotal())));
}

void TestDesktop::cleanupTestCase()
{
    // Unmount before the images' directory goes.
    m_volumes.reset();
    m_desktop.reset();
}

std::unique_ptr<HelperProcess> TestDesktop::startHelper(const QString &name, bool warnings)
{
    auto helper = std::make_unique<HelperProcess>(QStringLiteral(KIVVLE_HELPER_BIN), m_dir.filePath(name),
                                                  m_dir.path());
    if (!helper->writeWarningSetting(warnings) || !helper->start() || !helper->waitForIcon())
        return nullptr;
    return helper;
}

void TestDesktop::menuWarningAndImage()
{
    // The low drive gets its room back until the icon has shown its normal image.
    QVERIFY(LoopVolumes::unfill(m_lowMount));
    QTRY_VERIFY_WITH_TIMEOUT(!HelperApp::IsLowOnSpace(QStorageInfo(m_lowMount).bytesAvailable(),
                                                      QStorageInfo(m_lowMount).bytesTotal()),
                             10000);
    bool lowAgain = false;
    const auto keepLow = qScopeGuard([&] {
        if (!lowAgain)
            LoopVolumes::fillTo(m_lowMount, 0.03);
    });
    const std::unique_ptr<HelperProcess> helper = startHelper(QStringLiteral("warnings on"), true);
    QVERIFY2(helper, "the tray icon did not appear");
    QCOMPARE(HelperProcess::geometry(helper->icon()).size(), QSize(22, 22));

    // While every drive has room the icon shows the normal image, before and
    // after the first refresh alike: the first tick comes 3 s after start,
    // which a busy machine can spend before the icon is even read.
    QColor normal;
    QTRY_VERIFY2_WITH_TIMEOUT(looksGreenYellow(normal = VirtualDesktop::meanColour(helper->icon())),
                              qPrintable(describe(normal)), 10000);

    // The drive runs low: the next refreshing pass (every 15 s) warns about
    // it in a balloon and turns the tray image to the warning one.
    lowAgain = true;
    QVERIFY(LoopVolumes::fillTo(m_lowMount, 0.03));
    QTRY_VERIFY2_WITH_TIMEOUT(helper->otherWindows().size() == 1, "no balloon after the drive ran low", 30000);
    QColor warning;
    QTRY_VERIFY2_WITH_TIMEOUT(looksRed(warning = VirtualDesktop::meanColour(helper->icon())),
                              qPrintable(describe(warning)), 10000);
    QVERIFY2(warning.red() > normal.red() && warning.green() < normal.green(),
             qPrintable(describe(normal) + QStringLiteral(" -> ") + describe(warning)));

    // The refresh is over once the image changed: its last balloon stays.
    const QStringList balloons = helper->otherWindows();
    QCOMPARE(balloons.size(), 1);
    const QString balloon = balloons.constFirst();
    const QRect balloonGeometry = HelperProcess::geometry(balloon);
    QVERIFY2(balloonGeometry.width() >= 150 && balloonGeometry.height() >= 50,
             qPrintable(QStringLiteral("%1 x %2").arg(balloonGeometry.width()).arg(balloonGeometry.height())));

    // A right click hides the balloon and opens the menu.
    helper->click(QStringLiteral("3"));
    QTRY_VERIFY2_WITH_TIMEOUT(helper->otherWindows().size() == 1 && !helper->otherWindows().contains(balloon),
                              "the menu did not open", 10000);
    const QString menu = helper->otherWindows().constFirst();
    const QString shot = QStringLiteral(KIVVLE_ARTEFACT_DIR "/tst_desktop-menu.png");
    QVERIFY(QDir().mkpath(QStringLiteral(KIVVLE_ARTEFACT_DIR)));
    QVERIFY(VirtualDesktop::screenshot(shot));
    qInfo("menu screenshot: %s", qPrintable(shot));
    HelperProcess::keys({QStringLiteral("Escape")});
    QTRY_VERIFY_WITH_TIMEOUT(!helper->otherWindows().contains(menu), 10000);

    // "-q" from a second start ends it.
    QCOMPARE(helper->handOff({QStringLiteral("-q")}), 0);
    QVERIFY2(helper->waitForExit(), "the program did not end");
    QCOMPARE(helper->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper->process().exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(helper->iconWindow().isEmpty(), 10000);
}

// The warning image tells that the first refresh ran; it shows with warnings
// off too, and the balloon would have come before it.
bool TestDesktop::refreshedSilently(HelperProcess &helper)
{
    [&] {
        QColor colour;
        QTRY_VERIFY2_WITH_TIMEOUT(looksRed(colour = VirtualDesktop::meanColour(helper.icon())),
                                  qPrintable(describe(colour)), 20000);
        QVERIFY2(helper.otherWindows().isEmpty(), "a balloon with warnings off");
    }();
    return !QTest::currentTestFailed();
}

void TestDesktop::warningsSwitchedByMessages()
{
    const std::unique_ptr<HelperProcess> helper = startHelper(QStringLiteral("warnings off"), false);
    QVERIFY2(helper, "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper->handOff({QStringLiteral("-q")}); });
    if (!refreshedSilently(*helper))
        return;

    // Refreshing passes come every 15 s; the next one warns.
    QCOMPARE(helper->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QStringList shown;
    QTRY_VERIFY2_WITH_TIMEOUT((shown = helper->otherWindows()).size() == 1, "no balloon after \"-w 1\"", 30000);
    const QString first = shown.constFirst();

    // Switching off forgets the warned drive, so switching on warns again at
    // the next refreshing pass: a balloon of its own, whether or not the
    // first one has timed out by then.
    QCOMPARE(helper->handOff({QStringLiteral("-w"), QStringLiteral("0")}), 0);
    QCOMPARE(helper->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT((shown = helper->otherWindows()).size() == 1 && shown.constFirst() != first,
                              "no balloon after \"-w 0\" and \"-w 1\"", 30000);
}

void TestDesktop::frozenInstanceKeepsWarnings()
{
    const std::unique_ptr<HelperProcess> helper = startHelper(QStringLiteral("frozen"), false);
    QVERIFY2(helper, "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper->handOff({QStringLiteral("-q")}); });
    if (!refreshedSilently(*helper))
        return;

    // Stopped, as in a debugger: "-w 1" waits its 5 s and reports failure.
    const pid_t instance = pid_t(helper->process().processId());
    QCOMPARE(::kill(instance, SIGSTOP), 0);
    auto resume = qScopeGuard([&] { ::kill(instance, SIGCONT); });
    QCOMPARE(helper->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 1);
    resume.dismiss();
    QCOMPARE(::kill(instance, SIGCONT), 0);

    // Then warnings stay off: taken, the message would give a balloon at the
    // next refreshing pass, at most 15 s and a tick away.
    QVERIFY2(!QTest::qWaitFor([&] { return !helper->otherWindows().isEmpty(); }, 25000),
             "a balloon after a \"-w 1\" that was reported as failed");
    QCOMPARE(helper->process().state(), QProcess::Running);
    // The same message delivered now is taken.
    QCOMPARE(helper->handOff({QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(helper->otherWindows().size() == 1, "no balloon after \"-w 1\"", 30000);
}

void TestDesktop::inProcess()
{
    // The settings are read once, when the application object is made.
    const QString config = m_dir.filePath(QStringLiteral("in-process config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    QVERIFY(UserSettings::writeWarning(true, config));

    int argc = 1;
    char name[] = "tst_desktop";
    char *argv[] = {name, nullptr};
    HelperApp app(argc, argv);
    QVERIFY(app.warningsOn());
    app.Initialize();
    // Until the first tick, 3 s away, the icon shows the normal image.
    const auto argb = [](const QImage &image) { return image.convertToFormat(QImage::Format_ARGB32); };
    const QImage shown = argb(app.tray()->icon().pixmap(16, 16).toImage());
    QVERIFY(imageDistance(shown, argb(QImage(QStringLiteral(":/app16.png"))))
            < imageDistance(shown, argb(QImage(QStringLiteral(":/app16_warning.png")))));
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(app.tray()->geometry().size() == QSize(22, 22), 10000);
    BalloonRecorder balloons;
    app.installEventFilter(&balloons);
    QVERIFY(TickAndSettle(app));

    for (const QString &mountPoint : {m_okMount, m_lowMount}) {
        const QString label = mountPoint == m_okMount ? QStringLiteral("DeskOk") : QStringLiteral("DeskLow");
        const QAction *entry = DriveEntry(app.tray()->contextMenu(), drivePath(mountPoint));
        QVERIFY(entry);
        QCOMPARE(entry->text(), DriveEntryText(label, mountPoint));
    }
    QCOMPARE(app.tray()->toolTip(), QStringLiteral("Kivvle"));
    QVERIFY(!app.drivesOk());
    QVERIFY(app.warned().value(drivePath(m_lowMount)).toBool());
    QVERIFY(!app.warned().contains(drivePath(m_okMount)));

    const QString message = lowMessage();
    QVERIFY2(std::any_of(balloons.balloons.cbegin(), balloons.balloons.cend(),
                         [&](const BalloonRecorder::Balloon &balloon) {
                             return balloon.title == QStringLiteral("Warning") && balloon.message == message;
                         }),
             qPrintable(QStringLiteral("%1 balloons").arg(balloons.balloons.size())));
    QCOMPARE(BalloonRecorder::visible().size(), 1);
}

QTEST_APPLESS_MAIN(TestDesktop)

#include "tst_desktop.moc"
