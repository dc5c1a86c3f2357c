// The mount watcher on real mounts: loop-mounted ext4 images, tmpfs and bind
// mounts in the test's own mount namespace. Needs root.
#include "mountwatcher.h"
#include "mountwatcher_p.h"
#include "loopvolumes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Longer than any batch can take to come out: the quiet time, the longest
// batch and room for a busy machine.
constexpr int SettleMs = MountWatcherBatch::QuietMs + MountWatcherBatch::MostMs + 700;

// Mounts through the system call itself, as a container engine does: many in
// a row, each in microseconds. Empty on success.
QString mountTmpfs(const QString &dir)
{
    if (!QDir().mkpath(dir))
        return QStringLiteral("cannot make ") + dir;
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=64k") != 0)
        return QStringLiteral("mount %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

QString bindMount(const QString &from, const QString &dir)
{
    if (!QDir().mkpath(dir))
        return QStringLiteral("cannot make ") + dir;
    if (::mount(QFile::encodeName(from).constData(), QFile::encodeName(dir).constData(), nullptr, MS_BIND, nullptr)
        != 0)
        return QStringLiteral("bind %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

QString unmount(const QString &dir)
{
    if (::umount2(QFile::encodeName(dir).constData(), 0) != 0)
        return QStringLiteral("umount %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}
} // namespace

class TestMountWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void quietWithoutChange();
    void oneMountOneSignal_data();
    void oneMountOneSignal();
    void burstGivesFewSignals_data();
    void burstGivesFewSignals();
    void endlessStreamStillSignals();

private:
    // Mounts one of the kinds the rows name at dir; empty on success.
    QString mountKind(const QString &kind, const QString &dir);

    QTemporaryDir m_dir;
    std::unique_ptr<LoopVolumes> m_volumes;
    // Everything mounted by the system calls here, newest last.
    QStringList m_mounted;
};

void TestMountWatcher::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("mounting needs root");
    QVERIFY(m_dir.isValid());
    m_volumes = std::make_unique<LoopVolumes>(m_dir.path(), 8);
}

void TestMountWatcher::cleanup()
{
    while (!m_mounted.isEmpty()) {
        const QString dir = m_mounted.takeLast();
        if (!unmount(dir).isEmpty())
            ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    }
    if (m_volumes)
        m_volumes->unmountAll();
}

QString TestMountWatcher::mountKind(const QString &kind, const QString &dir)
{
    QString error;
    if (kind == QLatin1String("loop")) {
        const QString mountPoint = m_volumes->mount(QStringLiteral("Watched"), QFileInfo(dir).fileName());
        return mountPoint == dir ? QString() : QStringLiteral("the loop volume was not mounted");
    }
    if (kind == QLatin1String("tmpfs"))
        error = mountTmpfs(dir);
    else
        error = bindMount(m_dir.path(), dir);
    if (error.isEmpty())
        m_mounted << dir;
    return error;
}

void TestMountWatcher::quietWithoutChange()
{
    MountWatcher watcher;
    QSignalSpy changed(&watcher, &MountWatcher::changed);
    // Reading the table is no change, nor is listing a mounted directory.
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    QVERIFY(table.open(QIODevice::ReadOnly));
    QVERIFY(!table.readAll().isEmpty());
    QVERIFY(!QDir(QStringLiteral("/proc")).entryList().isEmpty());
    QTest::qWait(SettleMs);
    QCOMPARE(changed.count(), 0);
}

void TestMountWatcher::oneMountOneSignal_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("loop-mounted ext4 image") << QStringLiteral("loop");
    QTest::addRow("tmpfs") << QStringLiteral("tmpfs");
    QTest::addRow("bind mount") << QStringLiteral("bind");
}

void TestMountWatcher::oneMountOneSignal()
{
    QFETCH(QString, kind);
    // Made first: making an image and its file system is no mount.
    const QString dir = m_dir.filePath(QStringLiteral("one-") + kind);
    MountWatcher watcher;
    QSignalSpy changed(&watcher, &MountWatcher::changed);

    QElapsedTimer timer;
    timer.start();
    const QString error = mountKind(kind, dir);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
    qInfo("mounted: signal after %lld ms", timer.elapsed());
    QTest::qWait(SettleMs);
    QCOMPARE(changed.count(), 1);

    timer.restart();
    if (kind == QLatin1String("loop"))
        QVERIFY(m_volumes->unmount(dir));
    else
        QCOMPARE(unmount(m_mounted.takeLast()), QString());
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 5000);
    qInfo("unmounted: signal after %lld ms", timer.elapsed());
    QTest::qWait(SettleMs);
    QCOMPARE(changed.count(), 2);
}

void TestMountWatcher::burstGivesFewSignals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("count");
    QTest::addRow("10 tmpfs") << QStringLiteral("tmpfs") << 10;
    QTest::addRow("50 tmpfs") << QStringLiteral("tmpfs") << 50;
    QTest::addRow("50 bind mounts") << QStringLiteral("bind") << 50;
}

void TestMountWatcher::burstGivesFewSignals()
{
    QFETCH(QString, kind);
    QFETCH(int, count);
    QStringList dirs;
    for (int i = 0; i < count; ++i) {
        dirs << m_dir.filePath(QStringLiteral("burst-%1-%2").arg(kind).arg(i));
        QVERIFY(QDir().mkpath(dirs.constLast()));
    }
    MountWatcher watcher;
    QSignalSpy changed(&watcher, &MountWatcher::changed);

    QElapsedTimer timer;
    timer.start();
    for (const QString &dir : std::as_const(dirs)) {
        const QString error = mountKind(kind, dir);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const qint64 mountMs = timer.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
    QTest::qWait(SettleMs);
    qInfo("%d mounts in %lld ms: %d signal(s)", count, mountMs, int(changed.count()));
    QVERIFY2(changed.count() <= 2, qPrintable(QStringLiteral("%1 signals").arg(changed.count())));

    changed.clear();
    timer.restart();
    while (!m_mounted.isEmpty())
        QCOMPARE(unmount(m_mounted.takeLast()), QString());
    const qint64 unmountMs = timer.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 5000);
    QTest::qWait(SettleMs);
    qInfo("%d unmounts in %lld ms: %d signal(s)", count, unmountMs, int(changed.count()));
    QVERIFY2(changed.count() <= 2, qPrintable(QStringLiteral("%1 signals").arg(changed.count())));
}

void TestMountWatcher::endlessStreamStillSignals()
{
    // A change every 20 ms never leaves the quiet time: the batch's upper
    // bound must still let signals out while the stream lasts.
    const QString dir = m_dir.filePath(QStringLiteral("stream"));
    MountWatcher watcher;
    QSignalSpy changed(&watcher, &MountWatcher::changed);
    QElapsedTimer timer;
    timer.start();
    int changes = 0;
    while (timer.elapsed() < 6 * MountWatcherBatch::MostMs) {
        QCOMPARE(mountTmpfs(dir), QString());
        QCOMPARE(unmount(dir), QString());
        changes += 2;
        QTest::qWait(20);
    }
    const int duringStream = int(changed.count());
    qInfo("%d changes in %lld ms: %d signal(s) while they went on", changes, timer.elapsed(), duringStream);
    QVERIFY2(duringStream >= 2, qPrintable(QStringLiteral("%1 signals during the stream").arg(duringStream)));
    // The last change is not left behind, whenever the stream stops.
    QCOMPARE(mountTmpfs(dir), QString());
    QCOMPARE(unmount(dir), QString());
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() > duringStream, 5000);
}

QTEST_GUILESS_MAIN(TestMountWatcher)

#include "tst_mountwatcher.moc"
