// CPU cost of tray refresh ticks, measured in-process: whole ticks in process
// CPU time (the drive queries run on worker threads), the root check alone
// in the calling thread's CPU time.
//
//   bench_tick rootcheck BIG_DIR SMALL_DIR
//       plain ticks with one drive whose root is BIG_DIR, against SMALL_DIR;
//       and the root check (DirectoryHasEntries) alone on each
//   bench_tick refresh DIR...
//       refreshing ticks against plain ticks with these drives
//   bench_tick calls DIR...
//       worker calls per plain and per refreshing tick with these drives,
//       and the worker threads they took
//
// Prints "key value" lines (nanoseconds of CPU time, medians).

#include "drivescanner.h"
#include "drivesource.h"
#include "helperapp.h"
#include "drives.h"
#include "volumeinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts the worker that runs the drive queries too; nothing else runs.
qint64 processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 median(std::vector<qint64> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Real queries on the given folders, as the system source runs them; only
// the list of drives is fixed, so other mounts of the machine stay out.
class FolderDriveSource final : public DriveSource
{
public:
    QStringList folders;
    mutable int spaceQueries = 0;

    QStringList drives() const override { return folders; }
    bool hasEntries(const QString &drivePath) const override { return DirectoryHasEntries(drivePath); }
    SpaceInfo spaceInfo(const QString &nativeRoot) const override
    {
        ++spaceQueries;
        return SpaceInfo::fromMap(GetSpaceInfo(nativeRoot));
    }
    QString volumeName(const QString &nativeRoot) const override { return GetVolumeName(nativeRoot); }
};

QString drivePath(const char *folder)
{
    return QDir(QString::fromLocal8Bit(folder)).absolutePath() + QLatin1Char('/');
}

// For comparison: the same question asked with one small directory read.
// readdir() (under QDirIterator) always asks the kernel for 32 KiB of entries,
// which a crowded root fills; a 1 KiB read stops after a few dozen.
bool hasEntriesSmallRead(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    alignas(dirent64) char buffer[1024];
    bool found = false;
    ssize_t got = 0;
    while (!found && (got = ::getdents64(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t offset = 0; offset < got && !found;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + offset);
            found = qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0;
            offset += entry->d_reclen;
        }
    }
    ::close(fd);
    return found;
}

// One tick with all its answers: the queries run on workers and come back
// through the event loop.
void tick(HelperApp &app)
{
    app.UpdateTrayIconMenu();
    QTimer wake;
    wake.start(20);
    while (!app.driveScanner()->isSettled() || app.driveScanner()->queriesOut() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void print(const char *key, qint64 value)
{
    std::printf("%s %lld\n", key, static_cast<long long>(value));
}

int rootCheck(HelperApp &app, const QString &big, const QString &small)
{
    constexpr int Rounds = 10, TicksPerRound = 250;
    FolderDriveSource bigSource, smallSource;
    bigSource.folders = {big};
    smallSource.folders = {small};
    std::vector<qint64> bigTicks, smallTicks, bigChecks, smallChecks, bigReads, smallReads;

    // Alternate the two in rounds, so drift of the machine hits both alike.
    for (int round = 0; round < Rounds; ++round) {
        for (auto [source, samples] : {std::pair{&bigSource, &bigTicks}, std::pair{&smallSource, &smallTicks}}) {
            app.setDriveSource(source);
            for (int i = 0; i < TicksPerRound; ++i) {
                const int queries = source->spaceQueries;
                const qint64 start = processCpuNs();
                tick(app);
                const qint64 cost = processCpuNs() - start;
                // Only plain ticks: the refreshing ones do the same work for both.
                if (round > 0 && source->spaceQueries == queries)
                    samples->push_back(cost);
            }
        }
        for (auto [path, samples] : {std::pair{&big, &bigChecks}, std::pair{&small, &smallChecks}}) {
            for (int i = 0; i < TicksPerRound; ++i) {
                const qint64 start = threadCpuNs();
                const bool has = DirectoryHasEntries(*path);
                const qint64 cost = threadCpuNs() - start;
                if (!has) {
                    std::fprintf(stderr, "%s has no entries\n", qPrintable(*path));
                    return 1;
                }
                if (round > 0)
                    samples->push_back(cost);
            }
        }
        for (auto [path, samples] : {std::pair{&big, &bigReads}, std::pair{&small, &smallReads}}) {
            const QByteArray encoded = QFile::encodeName(*path);
            for (int i = 0; i < TicksPerRound; ++i) {
                const qint64 start = threadCpuNs();
                const bool has = hasEntriesSmallRead(encoded);
                const qint64 cost = threadCpuNs() - start;
                if (has && round > 0)
                    samples->push_back(cost);
            }
        }
    }
    print("plain_tick_big_ns", median(bigTicks));
    print("plain_tick_small_ns", median(smallTicks));
    print("root_check_big_ns", median(bigChecks));
    print("root_check_small_ns", median(smallChecks));
    print("small_read_big_ns", median(bigReads));
    print("small_read_small_ns", median(smallReads));
    return 0;
}

int refresh(HelperApp &app, const QStringList &folders)
{
    // A refreshing tick on real volumes takes milliseconds; 200 of them do.
    const int ticks = qEnvironmentVariableIntValue("KIVVLE_BENCH_TICKS") > 0
                          ? qEnvironmentVariableIntValue("KIVVLE_BENCH_TICKS")
                          : 1000;
    FolderDriveSource source;
    source.folders = folders;
    app.setDriveSource(&source);
    std::vector<qint64> refreshing, plain;
    for (int i = 0; i < ticks; ++i) {
        const int queries = source.spaceQueries;
        const qint64 start = processCpuNs();
        tick(app);
        const qint64 cost = processCpuNs() - start;
        if (i < 25)
            continue; // warm-up: first entries, caches
        (source.spaceQueries == queries ? plain : refreshing).push_back(cost);
    }
    print("drives", folders.size());
    print("refreshing_tick_ns", median(refreshing));
    print("plain_tick_ns", median(plain));
    return 0;
}

int calls(HelperApp &app, const QStringList &folders)
{
    FolderDriveSource source;
    source.folders = folders;
    app.setDriveSource(&source);
    const DriveScanner &scanner = *app.driveScanner();
    std::vector<qint64> refreshing, plain;
    for (int i = 0; i < 4 * DriveScanner::TicksPerRefresh; ++i) {
        const int queries = source.spaceQueries;
        const quint64 before = scanner.callsAsked();
        tick(app);
        if (i < DriveScanner::TicksPerRefresh)
            continue; // the first entries
        (source.spaceQueries == queries ? plain : refreshing).push_back(qint64(scanner.callsAsked() - before));
    }
    print("drives", folders.size());
    print("calls_per_plain_tick", median(plain));
    print("calls_per_refreshing_tick", median(refreshing));
    print("worker_threads", scanner.threadCount());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_tick rootcheck BIG_DIR SMALL_DIR | refresh DIR... | calls DIR...\n");
        return 2;
    }
    const QByteArray mode = argv[1];
    QStringList folders;
    for (int i = 2; i < argc; ++i)
        folders << drivePath(argv[i]);

    // The application object of the program, with its tray and menu; the
    // ticks are called directly, the event loop runs only for their answers.
    int appArgc = 1;
    char *appArgv[] = {argv[0], nullptr};
    HelperApp app(appArgc, appArgv);
    app.Initialize();

    if (mode == "rootcheck" && folders.size() == 2)
        return rootCheck(app, folders.at(0), folders.at(1));
    if (mode == "refresh")
        return refresh(app, folders);
    if (mode == "calls")
        return calls(app, folders);
    std::fprintf(stderr, "unknown mode or wrong number of folders\n");
    return 2;
}
