#include "helperapp.h"

#include "detachedstart.h"
#include "displayplatform.h"
#include "drivemenu.h"
#include "drivemodel.h"
#include "drivescanner.h"
#include "drivewords.h"
#include "refreshclock.h"
#include "menuplacement.h"
#include "trayimage.h"
#include "usagegauge.h"
#include "displaytext.h"
#include "drives.h"
#include "mountwatcher.h"
#include "settingsfiles.h"
#include "sizeformat.h"
#include "widgetpopupnotice.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QSettings>

namespace {
// How long the end of the process waits for the X server to see the icon go.
constexpr int LeaveSyncMs = 1000;
} // namespace

HelperApp::HelperApp(int &argc, char **argv)
    : QtSingleApplication(argc, argv, QString(NamePrefix))
{
    QCoreApplication::setOrganizationName(QStringLiteral("Ardentile"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kivvle.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivvle"));

    // A start with "-q" only hands it over (or ends); it never runs a tray.
    quitOnly = argc > 1 && qstrcmp(argv[1], "-q") == 0;
    if (quitOnly)
        return;

    connect(this, &QtSingleApplication::messageReceived, this, &HelperApp::OnMessageReceived);
}

// Only the instance needs the actions, the settings, the popup and the drive
// menu. A later start hands its message over and exits, so it is spared
// making them: the popup alone costs more than the rest of such a start.
void HelperApp::setUpInstance()
{
    if (quitAction)
        return;
    quitAction = new QAction(tr("Quit"), this);
    connect(quitAction, &QAction::triggered, this, &HelperApp::Quit);
    preferencesAction = new QAction(tr("Preferences..."), this);
    connect(preferencesAction, &QAction::triggered, this, &HelperApp::OnPreferences);

    // QVariant's conversion: any text but "", "0" and "false" means on. A
    // FIFO or a device in place of a settings file would block the read or
    // never end it: then there is no setting.
    const QVariantMap settings = SettingsFilesReadable()
                                         ? QSettings().value(QStringLiteral("Application/Settings")).toMap()
                                         : QVariantMap();
    warningsEnabled = settings.value(QStringLiteral("HelperWarning")).toBool();

    popupNotice = new WidgetPopupNotice(nullptr);
    popupNotice->setVisible(false);

    scanner = std::make_unique<DriveScanner>();
    if (driveSource)
        scanner->setSource(driveSource);
    connect(scanner.get(), &DriveScanner::driveLow, this, &HelperApp::onDriveLow);
    connect(scanner.get(), &DriveScanner::refreshDone, this, &HelperApp::onRefreshed);
    driveList = std::make_unique<DriveModel>(scanner.get());
    // A warning is withdrawn once its drive is no longer low, or gone; the
    // drive stays warned about until "-w 0" forgets it.
    connect(driveList.get(), &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) { withdrawPassedWarnings(from.row(), to.row(), false); });
    connect(driveList.get(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex &, int first, int last) { withdrawPassedWarnings(first, last, true); });
    drives = std::make_unique<DriveMenu>(driveList.get(), this, preferencesAction, quitAction);
    connect(drives.get(), &DriveMenu::driveChosen, this, &HelperApp::startOnDrive);
}

void HelperApp::setDriveSource(const DriveSource *source)
{
    driveSource = source;
    if (scanner)
        scanner->setSource(source);
}

void HelperApp::setRefreshClock(RefreshClock *refresh)
{
    clock = refresh;
}

HelperApp::~HelperApp()
{
    // Leave the notification area at once, before the rest is torn down.
    if (trayIcon)
        trayIcon->setVisible(false);
    delete popupNotice;
    warnedDrives.clear();
}

void HelperApp::Initialize()
{
    setUpInstance();
    trayIcon = new TrayIcon(this);
    trayIcon->setIcon(TrayImage(QStringLiteral(":/app16.png")));
    trayIcon->setToolTip(QCoreApplication::applicationName());

    // The menu has its fixed entries before the icon shows: a right click at
    // once must open a menu, and a host's first look at the exported one must
    // find them.
    trayMenu = std::make_unique<QMenu>();
    drives->setMenu(trayMenu.get());
    trayIcon->setContextMenu(trayMenu.get());
    connect(drives.get(), &DriveMenu::entriesChanged, trayIcon->menuPlacement(), &MenuPlacement::fit);
    connect(trayIcon, &TrayIcon::activated, this, &HelperApp::OnSystemTrayIconActivated);
    // A warning names its drive: acting on it opens Kivvle there, as the drive's entry does.
    connect(trayIcon, &TrayIcon::messageClicked, this, [this](const QString &drivePath) {
        if (!drivePath.isEmpty())
            startOnDrive(drivePath);
    });
    trayIcon->setVisible(true);

    if (!clock)
        clock = new RefreshClock(this);
    connect(clock, &RefreshClock::ticked, this, &HelperApp::UpdateTrayIconMenu);
    clock->start(DriveScanner::TickInterval);
    // A mount or an unmount shows at once, in a pass outside the count of ticks.
    auto *mounts = new MountWatcher(this);
    connect(mounts, &MountWatcher::changed, scanner.get(), &DriveScanner::followMounts);
    connect(mounts, &MountWatcher::mediaLeft, scanner.get(), &DriveScanner::checkRoots);
}

void HelperApp::Leave()
{
    // Deleted, not only hidden: a status notifier item stays listed until its
    // bus connection closes, and the process's files may stay open long after.
    // An X server that does not answer (stopped) would hold the deletion up
    // for as long as it is stopped; the icon then goes with the connection.
    if (syncDisplay(LeaveSyncMs)) {
        delete trayIcon;
        trayIcon = nullptr;
        // The X server learns of the embedded icon's end before we go.
        syncDisplay(LeaveSyncMs);
    }
    releaseInstance();
}

bool HelperApp::IsLowOnSpace(qint64 freeBytes, qint64 totalBytes)
{
    return ::IsLowOnSpace(freeBytes, totalBytes);
}

void HelperApp::UpdateTrayIconMenu()
{
    if (!trayIcon)
        return;
    allDrivesOk = true;
    scanner->tick();
}

void HelperApp::onDriveLow(const QString &drivePath, const SpaceInfo &space)
{
    allDrivesOk = false;
    if (warningsEnabled && !warnedDrives.value(drivePath).toBool()) {
        warnedDrives.insert(drivePath, true);
        ShowWarning(drivePath, space.toMap());
    }
}

void HelperApp::onRefreshed(bool drivesOk)
{
    allDrivesOk = drivesOk;
    trayIcon->setIcon(TrayImage(allDrivesOk ? QStringLiteral(":/app16.png") : QStringLiteral(":/app16_warning.png")));
    // Not colour alone: a tray host that can say it in words says it too.
    trayIcon->setAttention(scanner->lowSpaceNotice());
}

QIcon HelperApp::RenderUsageIcon(const QIcon &driveIcon, const QVariantMap &spaceInfo)
{
    return UsageIcon(driveIcon, SpaceInfo::fromMap(spaceInfo));
}

void HelperApp::ShowWarning(const QString &path, const QVariantMap &spaceInfo)
{
    // Before Initialize() there is no tray to show it in, nor a drive menu.
    if (!trayIcon)
        return;
    const SpaceInfo space = SpaceInfo::fromMap(spaceInfo);

    // The label the refresh that found the drive low has just read.
    trayIcon->showMessage(path, tr("Warning"), DriveWords::WarningText(scanner->label(path), path, space), 10000);
    warningsOut.insert(path);
}

void HelperApp::withdrawPassedWarnings(int first, int last, bool leaving)
{
    if (!trayIcon)
        return;
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = driveList->index(row);
        const QString path = index.data(DriveModel::PathRole).toString();
        if (warningsOut.contains(path) && (leaving || !index.data(DriveModel::LowRole).toBool())) {
            warningsOut.remove(path);
            trayIcon->withdrawMessage(path);
        }
    }
}

void HelperApp::OnMessageReceived(const QString &msg)
{
    if (msg == QLatin1String("-q")) {
        QCoreApplication::quit();
        return;
    }
    const QStringList words = msg.split(u' ', Qt::SkipEmptyParts);
    if (words.size() < 2 || words.at(0) != QLatin1String("-w"))
        return;
    warningsEnabled = words.at(1) == QLatin1String("1");
    // Forgetting means a drive that is still low is warned about again once
    // warnings come back on.
    if (!warningsEnabled)
        warnedDrives.clear();
}

void HelperApp::LaunchMainApp(const QString &args)
{
    // Program and argument go separately: a drive path is outside input (a
    // medium's label becomes a mount point) and must not split or add arguments.
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationDirPath()
                                                     + QLatin1String("/" KIVVLE_MAIN_EXECUTABLE));
    const QStringList arguments = args.isEmpty() ? QStringList() : QStringList{args};
    StartDetached(program, arguments);
}

void HelperApp::OnStartKivvle()
{
    const auto *action = qobject_cast<QAction *>(sender());
    startOnDrive(action ? action->data().toString() : QString());
}

void HelperApp::startOnDrive(const QString &drivePath)
{
    LaunchMainApp(QStringLiteral("-d %1").arg(drivePath));
}

void HelperApp::OnPreferences()
{
    LaunchMainApp(QStringLiteral("-p"));
}

void HelperApp::Quit()
{
    LaunchMainApp(QStringLiteral("-q"));
    QCoreApplication::quit();
}

void HelperApp::OnSystemTrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
        LaunchMainApp(QString());
}
