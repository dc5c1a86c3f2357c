// How long the GUI thread stops per tick of the tray refresh (event-loop
// latency), in-process with the program's application object and its own
// 3000 ms timer: a 1 ms timer runs beside it, and every gap between two of
// its turns beyond its interval is a stall.
//
//   bench_stall CASE TICKS DIR...
//       CASE: local (the folders only), slow (plus one share whose every
//       query takes 600 ms) or hung (plus one share whose queries never
//       return); the folders are the local drives, queried for real.
//
// Prints "key value" lines: per tick the longest stall; then their median
// and maximum over the ticks, in microseconds.

#include "drivescanner.h"
#include "refreshclock.h"
#include "drivesource.h"
#include "helperapp.h"
#include "drives.h"
#include "volumeinfo.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class BenchDriveSource final : public DriveSource
{
public:
    QStringList folders;
    QString share;          // the slow or hung one, listed last
    int shareMs = 0;        // each query of the share; -1: never returns
    QSemaphore *never = nullptr;

    QStringList drives() const override { return share.isEmpty() ? folders : folders + QStringList{share}; }
    bool hasEntries(const QString &drivePath) const override
    {
        if (drivePath == share)
            return wait(), true;
        return DirectoryHasEntries(drivePath);
    }
    SpaceInfo spaceInfo(const QString &nativeRoot) const override
    {
        if (nativeRoot == share) {
            wait();
            return {qint64(1) << 40, qint64(1) << 39};
        }
        return SpaceInfo::fromMap(GetSpaceInfo(nativeRoot));
    }
    QString volumeName(const QString &nativeRoot) const override
    {
        if (nativeRoot == share)
            return wait(), QStringLiteral("Share");
        return GetVolumeName(nativeRoot);
    }

private:
    void wait() const
    {
        if (shareMs < 0)
            never->acquire();
        else
            QThread::msleep(shareMs);
    }
};

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_stall local|slow|hung TICKS DIR...\n");
        return 2;
    }
    const QByteArray mode = argv[1];
    const int ticks = QByteArray(argv[2]).toInt();

    int appArgc = 1;
    char *appArgv[] = {argv[0], nullptr};
    HelperApp app(appArgc, appArgv);

    // Never released: a hung query stays so until the process ends.
    static QSemaphore never;
    static BenchDriveSource source;
    for (int i = 3; i < argc; ++i)
        source.folders << QDir(QString::fromLocal8Bit(argv[i])).absolutePath() + u'/';
    source.never = &never;
    if (mode == "slow" || mode == "hung") {
        source.share = QStringLiteral("/net/share/");
        source.shareMs = mode == "slow" ? 600 : -1;
    } else if (mode != "local") {
        std::fprintf(stderr, "unknown case\n");
        return 2;
    }
    app.setDriveSource(&source);
    app.Initialize();

    // The ticks come from the program's own timer; each tick's window ends
    // when the next one begins.
    std::vector<qint64> longestPerTick;
    qint64 longest = 0;
    int seen = 0;
    RefreshClock *refresh = app.refreshClock();
    if (!refresh)
        return 1;
    QObject::connect(refresh, &RefreshClock::ticked, &app, [&] {
        // Connected after the program's own slot: this runs once the tick has asked.
        if (seen++ > 1) // the first ticks make the entries
            longestPerTick.push_back(longest);
        longest = 0;
        if (seen > ticks + 2)
            QCoreApplication::quit();
    });
    QElapsedTimer sinceLast;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, &app, [&] {
        const qint64 gap = sinceLast.nsecsElapsed() / 1000 - 1000;
        sinceLast.restart();
        longest = std::max(longest, gap);
    });
    sinceLast.start();
    probe.start();
    app.exec();

    for (size_t i = 0; i < longestPerTick.size(); ++i)
        std::printf("tick_%zu_longest_stall_us %lld\n", i + 1, static_cast<long long>(longestPerTick[i]));
    std::printf("drives %d\n", int(source.drives().size()));
    std::printf("median_longest_stall_us %lld\n", static_cast<long long>(median(longestPerTick)));
    std::printf("max_longest_stall_us %lld\n",
                static_cast<long long>(longestPerTick.empty() ? 0 : *std::max_element(longestPerTick.begin(), longestPerTick.end())));
    std::printf("worker_threads %d\n", app.driveScanner()->threadCount());
    std::fflush(stdout);
    // A hung query keeps its worker; leave without waiting for it.
    std::_Exit(0);
}
