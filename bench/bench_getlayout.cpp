// How long the exported menu (com.canonical.dbusmenu) takes to answer a
// host's GetLayout on the GUI thread, for a menu of drive entries as the
// program makes them: text, description and gauge icon each.
//
//   bench_getlayout [ENTRIES]     (default 200; QT_QPA_PLATFORM=offscreen will do)
//
// Prints "key value" lines, in milliseconds: the first call (no icon seen
// before), the median and the longest of 50 later calls, a call after one
// gauge changed and one after every gauge changed; with a session bus
// (dbus-run-session), the same as a host sees them: a call over the bus
// from another connection after every gauge changed, and the median and the
// longest of 50 more.

#include "dbusmenuexporter_linux_p.h"
#include "driveicon.h"
#include "entrydescription.h"
#include "usagegauge.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 GB = 1000 * 1000 * 1000;

double layoutMs(DBusMenuExporter &exporter)
{
    DBusMenuLayoutItem layout;
    QElapsedTimer timer;
    timer.start();
    exporter.GetLayout(0, -1, {}, layout);
    return double(timer.nsecsElapsed()) / 1e6;
}

SpaceInfo figures(int entry, int round)
{
    return SpaceInfo{500 * GB, (entry * 7 + round * 13) % 100 * 5 * GB + GB};
}

// Calls over the bus from a connection of its own, in a thread of its own,
// while the exporter answers on the GUI thread: the times of each call.
std::vector<double> busLayoutMs(const QString &service, int calls)
{
    std::vector<double> times;
    QThread *host = QThread::create([&] {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("host"));
        for (int i = 0; i < calls; ++i) {
            QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                               QStringLiteral("com.canonical.dbusmenu"),
                                                               QStringLiteral("GetLayout"));
            call << 0 << -1 << QStringList();
            QElapsedTimer timer;
            timer.start();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
            if (reply.type() != QDBusMessage::ReplyMessage)
                break;
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    });
    QEventLoop loop;
    QObject::connect(host, &QThread::finished, &loop, &QEventLoop::quit);
    host->start();
    loop.exec();
    delete host;
    QDBusConnection::disconnectFromBus(QStringLiteral("host"));
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int entries = argc > 1 ? qMax(1, atoi(argv[1])) : 200;
    const QIcon driveIcon = DriveIcon();
    QMenu menu;
    for (int i = 0; i < entries; ++i) {
        QAction *entry = new QAction(&menu);
        DescribeEntry(entry);
        entry->setText(QStringLiteral("Data%1 (sd%2)  (%3 GB)").arg(i).arg(i).arg(i * 3));
        SetEntryDescription(entry, QStringLiteral("%1 GB free of 500 GB").arg(i * 3));
        entry->setIcon(UsageIcon(driveIcon, figures(i, 0)));
        menu.addAction(entry);
    }
    DBusMenuExporter exporter(nullptr);
    exporter.setMenu(&menu);

    const double first = layoutMs(exporter);
    std::vector<double> again;
    for (int i = 0; i < 50; ++i)
        again.push_back(layoutMs(exporter));
    std::sort(again.begin(), again.end());
    const QList<QAction *> actions = menu.actions();
    actions.first()->setIcon(UsageIcon(driveIcon, figures(0, 1)));
    const double oneChanged = layoutMs(exporter);
    for (int i = 0; i < actions.size(); ++i)
        actions.at(i)->setIcon(UsageIcon(driveIcon, figures(i, 2)));
    const double allChanged = layoutMs(exporter);

    std::printf("entries %d\n", entries);
    std::printf("getlayout_first_ms %.2f\n", first);
    std::printf("getlayout_median_ms %.2f\n", again[again.size() / 2]);
    std::printf("getlayout_longest_ms %.2f\n", again.back());
    std::printf("getlayout_one_gauge_changed_ms %.2f\n", oneChanged);
    std::printf("getlayout_all_gauges_changed_ms %.2f\n", allChanged);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerObject(QStringLiteral("/MenuBar"), &exporter))
        return 0;
    for (int i = 0; i < actions.size(); ++i)
        actions.at(i)->setIcon(UsageIcon(driveIcon, figures(i, 3)));
    std::vector<double> overBus = busLayoutMs(bus.baseService(), 51);
    if (overBus.size() < 2)
        return 0;
    std::printf("getlayout_bus_all_gauges_changed_ms %.2f\n", overBus.front());
    overBus.erase(overBus.begin());
    std::sort(overBus.begin(), overBus.end());
    std::printf("getlayout_bus_median_ms %.2f\n", overBus[overBus.size() / 2]);
    std::printf("getlayout_bus_longest_ms %.2f\n", overBus.back());
    return 0;
}
