// Time from a mount, or an unmount, to the tray menu following it, measured
// in-process with the program's own drive source, timer and mount watcher:
// one ext4 image on a loop device, mounted and unmounted with the system
// calls themselves, 20 times each, at varying points between two ticks.
//
//   bench_mounts IMAGE DIR     (IMAGE: an ext4 image; DIR: an empty folder; root)
//
// Prints "key value" lines: the median and the longest, in milliseconds.

#include "drivescanner.h"
#include "helperapp.h"
#include "mounttable.h"

#include <QAction>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

namespace {

bool listed(const QMenu *menu, const QString &drivePath)
{
    const QList<QAction *> actions = menu->actions();
    return std::any_of(actions.cbegin(), actions.cend(),
                       [&drivePath](const QAction *action) { return action->data().toString() == drivePath; });
}

// Runs the event loop until done() holds; milliseconds it took, -1 past 10 s.
template<typename Done>
double waitFor(const Done &done)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(10000);
    // Every change of the menu happens while an event is handled.
    while (!done() && deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done() ? double(elapsed.nsecsElapsed()) / 1e6 : -1;
}

// Lets the program run for a while, ticks and all.
void sleepInLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void print(const char *key, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const bool missed = !values.empty() && values.front() < 0;
    std::printf("%s_median_ms %.1f\n", key, values.empty() ? 0 : values[values.size() / 2]);
    std::printf("%s_longest_ms %.1f\n", key, values.empty() ? 0 : values.back());
    if (missed)
        std::printf("%s_missed yes\n", key);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_mounts IMAGE DIR\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::printf("mount_to_entry skipped (needs root)\n");
        return 0;
    }
    const QByteArray image = argv[1];
    const QByteArray dir = argv[2];
    int appArgc = 1;
    HelperApp app(appArgc, argv);

    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), QString::fromLocal8Bit(image)});
    if (!losetup.waitForFinished(10000) || losetup.exitCode() != 0) {
        std::fprintf(stderr, "losetup failed\n");
        return 1;
    }
    const QByteArray device = losetup.readAllStandardOutput().trimmed();

    app.Initialize();
    const QMenu *menu = app.tray()->contextMenu();
    const QString drivePath = DrivePathOfMountPoint(QString::fromLocal8Bit(dir));
    // Past the first tick: until it, the list stays empty and a follow lists nothing.
    waitFor([&] { return app.driveScanner()->ticks() > 0 && app.driveScanner()->isSettled(); });

    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(100, 3000);
    std::vector<double> mounting;
    std::vector<double> unmounting;
    for (int i = 0; i < 20; ++i) {
        if (::mount(device.constData(), dir.constData(), "ext4", 0, nullptr) != 0) {
            std::perror("mount");
            break;
        }
        mounting.push_back(waitFor([&] { return listed(menu, drivePath); }));
        sleepInLoop(pause(random));
        if (::umount2(dir.constData(), 0) != 0) {
            std::perror("umount");
            break;
        }
        unmounting.push_back(waitFor([&] { return !listed(menu, drivePath); }));
        sleepInLoop(pause(random));
    }
    QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), QString::fromLocal8Bit(device)});
    print("mount_to_entry", mounting);
    print("unmount_to_gone", unmounting);
    std::printf("mount_samples %zu\n", mounting.size());
    return 0;
}
