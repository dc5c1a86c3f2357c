// A click on the warning balloon where the program draws its own (an XEmbed
// tray: trayer), on a real X server, with real loop-mounted drives running
// low: it starts Kivvle on the drive of the balloon shown last, exactly as
// that drive's menu entry does.
#include "fakemain.h"
#include "helperprocess.h"
#include "launchrecords.h"
#include "loopvolumes.h"
#include "spaceinfo.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

class TestBalloonClick : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void clickStartsKivvleOnTheDrive();

private:
    // Waits for the one balloon of a refresh, clicks it as a user does, and
    // returns what Kivvle was started with since the launches counted before.
    QList<QStringList> clickBalloon(HelperProcess &helper, const QString &records, const QString &fake);

    QTemporaryDir m_dir;
    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<LoopVolumes> m_volumes;
    QString m_first;
    QString m_second;
};

void TestBalloonClick::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    QVERIFY(m_dir.isValid());
    m_desktop = std::make_unique<VirtualDesktop>();
    const QString error = m_desktop->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The first is low from the start, the second runs low later.
    m_volumes = std::make_unique<LoopVolumes>(m_dir.path());
    m_first = m_volumes->mount(QStringLiteral("BalloonA"));
    m_second = m_volumes->mount(QStringLiteral("BalloonB"));
    QVERIFY2(!m_first.isEmpty() && !m_second.isEmpty(), "mkfs.ext4 or mount failed");
    QVERIFY(LoopVolumes::fillTo(m_first, 0.03));
    const QStorageInfo volume(m_first);
    QVERIFY(IsLowOnSpace(volume.bytesAvailable(), volume.bytesTotal()));
}

void TestBalloonClick::cleanupTestCase()
{
    m_volumes.reset();
    m_desktop.reset();
}

QList<QStringList> TestBalloonClick::clickBalloon(HelperProcess &helper, const QString &records, const QString &fake)
{
    const qsizetype before = readLaunchRecords(records).size();
    QStringList balloons;
    // A refreshing pass comes every 15 s.
    if (!QTest::qWaitFor([&] { return (balloons = helper.otherWindows()).size() == 1; }, 25000))
        return {{QStringLiteral("<no balloon>")}};
    const QRect balloon = HelperProcess::geometry(balloons.constFirst());
    if (balloon.width() < 150 || balloon.height() < 50)
        return {{QStringLiteral("<not a balloon: %1 x %2>").arg(balloon.width()).arg(balloon.height())}};
    // A real left click on it, where it shows text.
    if (!X11Input().click(balloons.constFirst(), QPoint(balloon.width() / 2, balloon.height() / 2), 1))
        return {{QStringLiteral("<xdotool failed>")}};
    if (!QTest::qWaitFor([&] { return readLaunchRecords(records).size() > before; }, 10000))
        return {};
    if (!QTest::qWaitFor([&] { return runningProcesses(fake) == 0; }, 10000))
        return {{QStringLiteral("<Kivvle still running>")}};
    // The click hides it.
    if (!QTest::qWaitFor([&] { return helper.otherWindows().isEmpty(); }, 5000))
        return {{QStringLiteral("<the balloon stayed>")}};
    return launchedArguments(readLaunchRecords(records).mid(before));
}

void TestBalloonClick::clickStartsKivvleOnTheDrive()
{
    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    const QString records = m_dir.filePath(QStringLiteral("launches.jsonl"));
    HelperProcess helper(install.program, m_dir.filePath(QStringLiteral("state")), m_dir.path());
    helper.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), records);
    QVERIFY(helper.writeWarningSetting(true));
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper.quit(); });

    // One argument, as the drive's menu entry gives it: the drive the balloon names.
    QCOMPARE(clickBalloon(helper, records, install.fake), QList<QStringList>{{QStringLiteral("-d ") + m_first + u'/'}});

    // The second runs low: its balloon is the last one now (the first was
    // warned about already), and a click on it starts Kivvle there.
    QVERIFY(LoopVolumes::fillTo(m_second, 0.03));
    QCOMPARE(clickBalloon(helper, records, install.fake), QList<QStringList>{{QStringLiteral("-d ") + m_second + u'/'}});
}

QTEST_GUILESS_MAIN(TestBalloonClick)

#include "tst_balloonclick.moc"
