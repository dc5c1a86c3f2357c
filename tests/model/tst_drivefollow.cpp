// The drive scanner following the machine's own mount table, without a
// display: real loop-mounted ext4 volumes in the test's own mount namespace,
// the program's mount watcher and drive source, and no tick but the ones the
// test brings. A mount and an unmount show without waiting for a tick, also
// when a tick comes while the scanner is still following; a volume mounted
// over a listed drive shows its own label at once. Needs root.
#include "drivemodel.h"
#include "drivescanner.h"
#include "drivesource.h"
#include "loopvolumes.h"
#include "modelticks.h"
#include "mounttable.h"
#include "mountwatcher.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {
// Far longer than a follow takes on a busy machine; the test never ticks
// meanwhile, so it only bounds a failure.
constexpr int FollowMs = 15000;
} // namespace

class TestDriveFollow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void mountsShowWithoutATick();
    void volumeMountedOverAnother();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    std::unique_ptr<DriveScanner> m_scanner;
    std::unique_ptr<DriveModel> m_model;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    std::unique_ptr<MountWatcher> m_watcher;
};

void TestDriveFollow::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    QVERIFY(m_dir.isValid());
    const QString isolated = LoopVolumes::isolateMounts({m_dir.path()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));
    m_volumes = std::make_unique<LoopVolumes>(m_dir.path(), 8);
}

void TestDriveFollow::init()
{
    m_scanner = std::make_unique<DriveScanner>();
    m_model = std::make_unique<DriveModel>(m_scanner.get());
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model.get(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
    m_watcher = std::make_unique<MountWatcher>();
    connect(m_watcher.get(), &MountWatcher::changed, m_scanner.get(), &DriveScanner::followMounts);
    m_scanner->tick();
    QVERIFY(WaitUntilSettled(*m_scanner));
}

void TestDriveFollow::cleanup()
{
    m_watcher.reset();
    m_tester.reset();
    m_model.reset();
    m_scanner.reset();
    if (m_volumes)
        m_volumes->unmountAll();
}

// Twenty mounts and unmounts, every other one with a tick right after the
// scanner starts to follow it, while that follow is still out: each drive is
// listed, and gone, with no other tick, and its row reads its own label.
void TestDriveFollow::mountsShowWithoutATick()
{
    bool tickDuringFollow = false;
    quint64 injected = 0;
    connect(m_watcher.get(), &MountWatcher::changed, m_scanner.get(), [&] {
        // After the scanner's own slot: its follow has just asked.
        if (tickDuringFollow) {
            m_scanner->tick();
            ++injected;
        }
    });
    double longestMount = 0, longestUnmount = 0;
    for (int round = 0; round < 20; ++round) {
        tickDuringFollow = round % 2 == 1;
        const QString label = QStringLiteral("Follow%1").arg(round, 2, 10, QChar(u'0'));
        const quint64 ticks = m_scanner->ticks();
        injected = 0;
        const QString mountPoint = m_volumes->mount(label);
        QVERIFY2(!mountPoint.isEmpty(), "mkfs.ext4 or mount failed");
        QElapsedTimer since;
        since.start();
        const QString drive = DrivePathOfMountPoint(mountPoint);
        QTRY_VERIFY2_WITH_TIMEOUT(m_model->rowOf(drive) >= 0, qPrintable(label + QStringLiteral(" not listed")),
                                  FollowMs);
        longestMount = std::max(longestMount, double(since.nsecsElapsed()) / 1e6);
        QCOMPARE(m_scanner->ticks(), ticks + injected);
        QCOMPARE(injected > 0, tickDuringFollow);
        QTRY_COMPARE_WITH_TIMEOUT(m_model->index(m_model->rowOf(drive)).data(DriveModel::LabelRole).toString(),
                                  label, FollowMs);

        since.start();
        QVERIFY(m_volumes->unmount(mountPoint));
        QTRY_VERIFY2_WITH_TIMEOUT(m_model->rowOf(drive) < 0, qPrintable(label + QStringLiteral(" still listed")),
                                  FollowMs);
        longestUnmount = std::max(longestUnmount, double(since.nsecsElapsed()) / 1e6);
        QCOMPARE(m_scanner->ticks(), ticks + injected);
    }
    // A figure for people (the mount's own time included), not a check.
    qInfo("the longest of 20: mount to row %.1f ms, unmount to gone %.1f ms", longestMount, longestUnmount);
}

// Another volume mounted on a listed drive's mount point, then taken away:
// the row shows the label of the volume seen there each time, with no tick.
void TestDriveFollow::volumeMountedOverAnother()
{
    const QString mountPoint = m_volumes->mount(QStringLiteral("Lower"), QStringLiteral("stacked"));
    QVERIFY2(!mountPoint.isEmpty(), "mkfs.ext4 or mount failed");
    const QString drive = DrivePathOfMountPoint(mountPoint);
    const auto label = [&] {
        const int row = m_model->rowOf(drive);
        return row < 0 ? QStringLiteral("<not listed>") : m_model->index(row).data(DriveModel::LabelRole).toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Lower"), FollowMs);
    const quint64 ticks = m_scanner->ticks();

    QElapsedTimer since;
    since.start();
    QCOMPARE(m_volumes->mount(QStringLiteral("Upper"), QStringLiteral("stacked")), mountPoint);
    QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Upper"), FollowMs);
    qInfo("the upper volume's label shown %lld ms after its mount", since.elapsed());
    QVERIFY(m_volumes->unmount(mountPoint));
    QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Lower"), FollowMs);
    QCOMPARE(m_scanner->ticks(), ticks);
}

QTEST_GUILESS_MAIN(TestDriveFollow)
#include "tst_drivefollow.moc"
