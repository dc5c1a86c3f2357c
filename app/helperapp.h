#pragma once

#include "qtsingleapplication.h"

#include "trayicon.h"
#include "spaceinfo.h"

#include <QIcon>
#include <QSet>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <memory>

class DriveMenu;
class DriveModel;
class DriveScanner;
class DriveSource;
class RefreshClock;
class QAction;
class QMenu;
class WidgetPopupNotice;

// The application object: the tray icon with its drive menu, the low-space
// warnings, the launcher of the main application, and the endpoint for
// control messages from later starts.
class HelperApp : public QtSingleApplication
{
    Q_OBJECT
public:
    // Begins the names of the instance's lock, socket and pipe.
    static constexpr QLatin1StringView NamePrefix{"kvh-"};

    HelperApp(int &argc, char **argv);
    ~HelperApp() override;

    // Makes what only the running instance needs (actions, settings, the
    // hidden popup, the drive menu), shows the tray icon and starts the
    // refresh timer; only the instance calls it.
    void Initialize();
    // Before the process ends without its teardown: the icon leaves the tray
    // and the instance is handed on (no longer listening, its lock free).
    void Leave();

    // The drive's icon with a usage gauge, red for a low drive.
    QIcon RenderUsageIcon(const QIcon &driveIcon, const QVariantMap &spaceInfo);
    // Starts the main application beside this program, detached, with at most one argument.
    void LaunchMainApp(const QString &args);

    // Low: at most 5 % free and at most 5,000,000,000 bytes free; never for total 0.
    static bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes);

    // False for a start whose first argument is "-q": it only hands that
    // over (or ends), so it never becomes the instance.
    bool isSetUp() const { return !quitOnly; }

    TrayIcon *tray() const { return trayIcon; }
    WidgetPopupNotice *popup() const { return popupNotice; }
    bool warningsOn() const { return warningsEnabled; }
    bool drivesOk() const { return allDrivesOk; }
    QVariantMap warned() const { return warnedDrives; }
    // The drive list: the scanner that asks the drives, the list model over
    // it and its entries in the tray menu; made by Initialize().
    DriveScanner *driveScanner() const { return scanner.get(); }
    DriveModel *driveModel() const { return driveList.get(); }
    DriveMenu *driveMenu() const { return drives.get(); }

    // Lets tests replay drive states; the source must outlive the object and
    // every query to it that is still running.
    void setDriveSource(const DriveSource *source);
    // What paces the refresh, set before Initialize(): a test's own clock
    // brings every tick itself. The clock must outlive the object; by
    // default one of its own ticks every DriveScanner::TickInterval.
    void setRefreshClock(RefreshClock *clock);
    RefreshClock *refreshClock() const { return clock; }

public Q_SLOTS:
    void UpdateTrayIconMenu();
    void OnStartKivvle();
    void OnPreferences();
    void Quit();
    void OnMessageReceived(const QString &msg);
    void ShowWarning(const QString &path, const QVariantMap &spaceInfo);
    void OnSystemTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void setUpInstance();
    void startOnDrive(const QString &drivePath);
    // The drive menu found a drive low: the tray image turns, and the drive
    // is warned about once while warnings are on.
    void onDriveLow(const QString &drivePath, const SpaceInfo &space);
    void onRefreshed(bool drivesOk);
    // The warnings about these rows' drives whose reason has passed (the
    // drive is not low, or leaving) are taken back.
    void withdrawPassedWarnings(int first, int last, bool leaving);

    // Qt's QSystemTrayIcon cannot follow a tray that comes late or restarts (see trayicon.h).
    TrayIcon *trayIcon = nullptr;
    QAction *quitAction = nullptr;
    QAction *preferencesAction = nullptr;
    bool allDrivesOk = true;
    bool warningsEnabled = true;
    QVariantMap warnedDrives;
    // The drives whose warning may still show.
    QSet<QString> warningsOut;
    WidgetPopupNotice *popupNotice = nullptr;

    // The tray icon does not own its menu.
    std::unique_ptr<QMenu> trayMenu;
    // The drive list; it never waits on a drive.
    std::unique_ptr<DriveScanner> scanner;
    std::unique_ptr<DriveModel> driveList;
    RefreshClock *clock = nullptr;
    std::unique_ptr<DriveMenu> drives;
    const DriveSource *driveSource = nullptr;
    bool quitOnly = false;
};
