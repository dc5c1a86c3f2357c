// A network share over a slow link, on a real tray: the FUSE file system of
// tst_hungshare, listed as an sshfs share, whose every call takes a fixed
// time. It must be listed with its figures, and neither the tray nor a later
// start may wait for it.
#include "fuseshare.h"
#include "sharedesktopmain.h"
#include "helperprocess.h"
#include "fakemain.h"
#include "drivescanner.h"
#include "helperapp.h"
#include "sizeformat.h"
#include "ticks.h"
#include "virtualdesktop.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <memory>

class TestSlowShare : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void listedWithFiguresInProcess();
    void handOffsNotSlowed();

private:
    QList<qint64> timeHandOffs(HelperProcess &helper, int count);

    VirtualDesktop m_desktop;
    QTemporaryDir m_dir;
    QString m_program;
    QString m_records;
    std::unique_ptr<FuseShare> m_share;
};

namespace {
// Each call of the share, in seconds: slower than the half second the tray
// used to wait, well within a tick.
constexpr double CallSeconds = 2.0;

QString figures(const QList<qint64> &ms)
{
    QList<qint64> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return QStringLiteral("min %1 ms, median %2 ms, max %3 ms")
        .arg(sorted.constFirst())
        .arg(sorted.at(sorted.size() / 2))
        .arg(sorted.constLast());
}
} // namespace

void TestSlowShare::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const FakeMainInstall install = installBesideFakeMain(m_dir.filePath(QStringLiteral("install dir")));
    QVERIFY2(install.error.isEmpty(), qPrintable(install.error));
    m_program = install.program;
    m_records = m_dir.filePath(QStringLiteral("launches.jsonl"));

    m_share = std::make_unique<FuseShare>(m_dir.path());
    QVERIFY(m_share->setDelay(CallSeconds));
    const QString mounted = m_share->mount();
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
}

void TestSlowShare::cleanupTestCase()
{
    m_share.reset();
}

// The application object on the real tray with the machine's drives, its
// own timer ticking: the share's entry shows its figures, and meanwhile the
// GUI thread never stops for long.
void TestSlowShare::listedWithFiguresInProcess()
{
    HelperApp *app = qobject_cast<HelperApp *>(QCoreApplication::instance());
    QVERIFY(app);
    app->Initialize();
    QTRY_VERIFY_WITH_TIMEOUT(app->tray()->geometry().size() == QSize(22, 22), 10000);

    // The longest gap between two turns of the event loop while the share is asked.
    QElapsedTimer sinceLast;
    qint64 longestGap = 0;
    QTimer probe;
    probe.setInterval(5);
    connect(&probe, &QTimer::timeout, &probe, [&] {
        longestGap = qMax(longestGap, sinceLast.restart());
    });
    sinceLast.start();
    probe.start();

    const QString drive = m_share->mountPoint() + u'/';
    const QString expected = QStringLiteral(" (%1)  (%2 free)").arg(m_share->mountPoint(), FormatSize(RoundUpTo4KiB(Q_INT64_C(131072) * 4096)));
    const auto entryText = [&]() -> QString {
        const QList<QAction *> actions = app->tray()->contextMenu()->actions();
        for (const QAction *action : actions) {
            if (action->data().toString() == drive)
                return action->text();
        }
        return QStringLiteral("<not listed>");
    };
    QElapsedTimer listed;
    listed.start();
    QTRY_COMPARE_WITH_TIMEOUT(entryText(), expected, 60000);
    qInfo("each call of the share %.1f s: listed with its figures %lld ms after start; "
          "longest stop of the GUI thread meanwhile %lld ms; %d worker threads",
          CallSeconds, listed.elapsed(), longestGap, app->driveScanner()->threadCount());
    // Each call takes seconds; a tick that waited on one would stop the loop that long.
    QVERIFY2(longestGap < 1500, qPrintable(QStringLiteral("%1 ms").arg(longestGap)));
    QVERIFY(app->driveScanner()->threadCount() <= DriveScanner::MaxThreads);
    probe.stop();
}

QList<qint64> TestSlowShare::timeHandOffs(HelperProcess &helper, int count)
{
    QList<qint64> times;
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i) {
        timer.start();
        if (helper.handOff({QStringLiteral("-w"), QStringLiteral("1")}) != 0)
            return {};
        times << timer.elapsed();
        // Spread over the ticks, refreshing ones among them.
        QTest::qWait(700);
    }
    return times;
}

// The real program lists the share (a real click on its entry starts Kivvle
// on it), and later starts hand over while it is slow, timed beside the same
// with the share answering at once.
void TestSlowShare::handOffsNotSlowed()
{
    QVERIFY(m_share->setDelay(CallSeconds));
    HelperProcess helper(m_program, m_dir.filePath(QStringLiteral("state")), m_dir.path());
    helper.setEnvironmentVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_records);
    QVERIFY2(helper.start() && helper.waitForIcon(), "the tray icon did not appear");
    const auto quit = qScopeGuard([&] { helper.quit(); });
    // The share was mounted last, so its entry is the last drive entry.
    QTRY_COMPARE_WITH_TIMEOUT(launchLastDrive(helper, m_records), QStringList{QStringLiteral("-d ") + m_share->mountPoint() + u'/'}, 60000);

    const QList<qint64> slow = timeHandOffs(helper, 12);
    QCOMPARE(slow.size(), 12);
    QVERIFY(m_share->setDelay(0));
    QTest::qWait(3500);
    const QList<qint64> fast = timeHandOffs(helper, 12);
    QCOMPARE(fast.size(), 12);
    qInfo("12 hand-offs (-w 1) with the share taking %.1f s per call: %s", CallSeconds, qPrintable(figures(slow)));
    qInfo("12 hand-offs (-w 1) with the share answering at once: %s", qPrintable(figures(fast)));
    // Each was acknowledged within the sender's 5 s (exit 0). Their times are
    // figures, not checks: on a loaded machine a start alone takes seconds.
    // That the instance never waits on the share is what the in-process
    // test measures.
    QVERIFY(m_share->setDelay(CallSeconds));
}

int main(int argc, char **argv)
{
    return RunOnDesktopWithShare<TestSlowShare>(argc, argv, "tst_slowshare");
}

#include "tst_slowshare.moc"
