// A long run of the tray refresh and of hand-offs through one application
// object: drives appear and vanish, turn low and recover, warnings go on and
// off, and later starts keep handing over messages. Every tick is checked
// against the drives; resident size and object count are printed as the run
// goes, so growth shows. Under LeakSanitizer the run ends with a leak check
// while the object is still alive.
//
//   KIVVLE_SOAK_TICKS (default 3000), KIVVLE_SOAK_HANDOFFS (default 100).
//   "tst_soak send ARGS..." is a later start of the program (the entry
//   itself); being this executable, it finds this test's instance.

#include "entry.h"
#include "helperapp.h"
#include "fakedrivesource.h"
#include "ticks.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KIVVLE_LEAK_CHECK 1
#endif

namespace {

int fromEnvironment(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

constexpr qint64 Total = Q_INT64_C(100000000000);
constexpr qint64 LowFree = Q_INT64_C(1000000000); // 1 %: low
constexpr qint64 OkFree = Q_INT64_C(40000000000);
constexpr int Pool = 10;

QString poolPath(int i)
{
    return QStringLiteral("/mnt/soak%1/").arg(i);
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT
public:
    // idle: the drives the application sees outside the ticks' own run.
    TestSoak(HelperApp &app, const DriveSource &idle) : m_app(app), m_idle(idle) {}

private Q_SLOTS:
    void ticks();
    void handOffs();

private:
    QStringList menuDrives() const;

    HelperApp &m_app;
    const DriveSource &m_idle;
};

QStringList TestSoak::menuDrives() const
{
    QStringList paths;
    for (QAction *action : m_app.tray()->contextMenu()->actions()) {
        const QString path = action->data().toString();
        if (!path.isEmpty())
            paths << path;
    }
    return paths;
}

void TestSoak::ticks()
{
    const int ticks = fromEnvironment("KIVVLE_SOAK_TICKS", 3000);
    FakeDriveSource source;
    m_app.setDriveSource(&source);
    // A failed check returns early; the timer must not reach this source after.
    const auto restore = qScopeGuard([this] { m_app.setDriveSource(&m_idle); });
    // The test makes every tick itself: the application's clock is the
    // test's (see main), so no tick comes while the test waits for answers.
    QRandomGenerator random(20240601);
    QSet<QString> present;
    QStringList lowDrives;

    qsizetype baseChildren = -1;
    int refreshes = 0, warnToggles = 0, maxEntries = 0;
    qint64 firstRss = 0;
    const int reportEvery = qMax(1, ticks / 15);
    qInfo("%8s %10s %10s %8s", "tick", "RSS KiB", "children", "entries");

    for (int tick = 1; tick <= ticks; ++tick) {
        // Change the machine a little.
        const int event = random.bounded(100);
        const QString path = poolPath(random.bounded(Pool));
        if (event < 6 && !present.contains(path)) {
            source.set(path, {QStringLiteral("Soak %1").arg(path.mid(9, 1)), Total, OkFree});
            present.insert(path);
        } else if (event < 11 && present.contains(path)) {
            source.remove(path);
            present.remove(path);
        } else if (event < 19 && present.contains(path)) {
            source[path].free = source[path].free == LowFree ? OkFree : LowFree;
        } else if (event < 21 && present.contains(path)) {
            source[path].listable = !source[path].listable;
        } else if (event < 22 && present.contains(path)) {
            source[path].label = QStringLiteral("Relabelled %1").arg(tick);
        }
        if (tick % 250 == 0) {
            // The way a later start switches them: "-w 1" / "-w 0".
            m_app.OnMessageReceived(m_app.warningsOn() ? QStringLiteral("-w 0") : QStringLiteral("-w 1"));
            ++warnToggles;
        }

        const qsizetype queriesBefore = source.spaceQueries.size();
        QVERIFY(TickAndSettle(m_app));
        const bool refreshed = source.spaceQueries.size() > queriesBefore;
        refreshes += refreshed;

        // The menu holds exactly the listable drives, each once, then the fixed entries.
        QStringList expected;
        for (const QString &drive : source.drives()) {
            if (source.hasEntries(drive))
                expected << drive;
        }
        QStringList shown = menuDrives();
        QCOMPARE(shown.size(), QSet<QString>(shown.cbegin(), shown.cend()).size());
        shown.sort();
        expected.sort();
        QVERIFY2(shown == expected, qPrintable(QStringLiteral("tick %1: shown %2, expected %3")
                                                   .arg(tick).arg(shown.join(u' '), expected.join(u' '))));
        QCOMPARE(m_app.tray()->contextMenu()->actions().size(), shown.size() + 4);
        maxEntries = qMax(maxEntries, int(shown.size()));

        // Entries and nothing else come and go among the object's children.
        if (baseChildren < 0)
            baseChildren = m_app.children().size() - shown.size();
        QCOMPARE(m_app.children().size(), baseChildren + shown.size());

        if (refreshed) {
            // A tick that creates an entry refreshes from that entry on, so
            // what counts is the drives queried in this tick.
            lowDrives.clear();
            for (qsizetype q = queriesBefore; q < source.spaceQueries.size(); ++q) {
                const QString drive = source.spaceQueries.at(q);
                // A listed drive's figures are asked with its root check; a
                // drive that then lists nothing is not refreshed.
                if (source[drive].free == LowFree && menuDrives().contains(drive))
                    lowDrives << drive;
            }
            QCOMPARE(m_app.drivesOk(), lowDrives.isEmpty());
            for (const QString &drive : std::as_const(lowDrives)) {
                if (m_app.warningsOn())
                    QVERIFY2(m_app.warned().value(drive).toBool(), qPrintable(drive));
            }
        }
        if (!m_app.warningsOn())
            QVERIFY(m_app.warned().isEmpty());
        // The query log is the test's own; keep it from growing.
        if (source.spaceQueries.size() > 1000) {
            source.spaceQueries.clear();
            source.labelQueries.clear();
        }

        if (tick % 10 == 0)
            QCoreApplication::processEvents();
        if (tick == reportEvery)
            firstRss = residentKiB();
        if (tick % reportEvery == 0 || tick == ticks)
            qInfo("%8d %10lld %10lld %8lld", tick, residentKiB(), qlonglong(m_app.children().size()),
                  qlonglong(shown.size()));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qInfo("%d ticks, %d refreshing, %d warning switches, up to %d drive entries; "
          "resident size %lld KiB after %d ticks, %lld KiB at the end",
          ticks, refreshes, warnToggles, maxEntries, firstRss, reportEvery, residentKiB());
    QVERIFY(refreshes > ticks / 5);

#ifdef KIVVLE_LEAK_CHECK
    // Everything the ticks allocated and dropped is unreachable now, while
    // the application object and its menu are still alive.
    QCOMPARE(__lsan_do_recoverable_leak_check(), 0);
    qInfo("LeakSanitizer: no leaks after the ticks");
#endif
}

void TestSoak::handOffs()
{
    const int count = fromEnvironment("KIVVLE_SOAK_HANDOFFS", 100);
    QStringList received;
    const auto connection = connect(&m_app, &QtSingleApplication::messageReceived, this,
                                    [&received](const QString &message) { received << message; });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        const QString value = i % 2 ? QStringLiteral("0") : QStringLiteral("1");
        QProcess later;
        later.setProcessChannelMode(QProcess::ForwardedChannels);
        later.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("send"), QStringLiteral("-w"), value});
        // This process is the instance: keep serving while the later start waits.
        QVERIFY(QTest::qWaitFor([&later] { return later.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QVERIFY2(later.exitCode() == 0, qPrintable(QStringLiteral("hand-off %1 exited %2").arg(i).arg(later.exitCode())));
        QTRY_COMPARE(received.size(), i + 1);
        QCOMPARE(received.last(), QStringLiteral("-w ") + value);
        QCOMPARE(m_app.warningsOn(), value == u'1');
    }
    disconnect(connection);
    qInfo("%d hand-offs in a row, all acknowledged and received in order, %.1f ms each",
          count, double(clock.elapsed()) / count);
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "send") == 0)
        return HelperMain(argc - 1, argv + 1);

    HelperApp app(argc, argv);
    if (app.isRunning()) {
        qCritical("another instance of this test runs with the same runtime directory");
        return 1;
    }
    // The test brings every tick; between its ticks the program sees no drives.
    const FakeDriveSource none;
    TestClock clock;
    app.setDriveSource(&none);
    app.setRefreshClock(&clock);
    app.Initialize();
    TestSoak test(app, none);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
