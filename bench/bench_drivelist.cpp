// The GUI thread's and the label queries' share of a tick with the machine's
// drive list, run under callgrind (instruction counts do not change with the
// load of the machine):
//
//   valgrind --tool=callgrind --toggle-collect='*measured*' bench_drivelist MODE TICKS
//
// MODE: "kept" asks the drive list and every drive's label as the program
// does (the kept mount table); "parsed" does the same work the way it was
// done before the table was kept: the table parsed for the list on every
// tick and again, with QStorageInfo, for every label. Instructions per tick
// are the count over TICKS ticks divided by TICKS. Without valgrind it
// prints the drives and the CPU time per tick.

#include "drives.h"
#include "mounttable.h"
#include "volumeinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QStorageInfo>

#include <cstdio>
#include <ctime>

namespace {

// Every fifth tick refreshes the labels; the others only list the drives.
constexpr int TicksPerRefresh = 5;

QString ParsedVolumeName(const QString &root)
{
    const QString mountPoint = QDir::cleanPath(root);
    if (!FindMount(ReadMountTable(), mountPoint))
        return {};
    const QStorageInfo volume(mountPoint);
    return volume.isValid() ? volume.name() : QString();
}

__attribute__((noinline)) qsizetype measuredKept(int ticks)
{
    qsizetype seen = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        const QStringList drives = ListDrives();
        seen += drives.size();
        if (tick % TicksPerRefresh == 0) {
            for (const QString &drive : drives)
                seen += GetVolumeName(NativeRoot(drive)).size();
        }
    }
    return seen;
}

__attribute__((noinline)) qsizetype measuredParsed(int ticks)
{
    qsizetype seen = 0;
    for (int tick = 0; tick < ticks; ++tick) {
        const QStringList drives = SelectDrives(ReadMountTable());
        seen += drives.size();
        if (tick % TicksPerRefresh == 0) {
            for (const QString &drive : drives)
                seen += ParsedVolumeName(NativeRoot(drive)).size() + GetVolumeName(NativeRoot(drive)).size();
        }
    }
    return seen;
}

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_drivelist kept|parsed TICKS\n");
        return 2;
    }
    const QByteArray mode = argv[1];
    const int ticks = QByteArray(argv[2]).toInt();
    // The first call reads the table; the ticks after it are what a running helper does.
    ListDrives();
    const double start = cpuMs();
    const qsizetype seen = mode == "parsed" ? measuredParsed(ticks) : measuredKept(ticks);
    const double spent = cpuMs() - start;
    std::printf("drives %lld\nlines %lld\nticks %d\ncpu_ms_per_tick %.4f\nseen %lld\n",
                static_cast<long long>(ListDrives().size()), static_cast<long long>(ReadMountTable().size()), ticks,
                spent / ticks, static_cast<long long>(seen));
    return 0;
}
