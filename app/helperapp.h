#pragma once

#include "qtsingleapplication.h"

#include "app/trayicon.h"

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <memory>

class BoundedDriveSource;
class DriveSource;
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
    HelperApp(int &argc, char **argv);
    ~HelperApp() override;

    // Shows the tray icon and starts the refresh timer; only the running instance calls it.
    void Initialize();

    // The drive's icon with a usage gauge; clears allDrivesOk for a low drive.
    QIcon RenderUsageIcon(const QIcon &driveIcon, const QVariantMap &spaceInfo);
    // Starts the main application beside this program, detached, with at most one argument.
    void LaunchMainApp(const QString &args);

    // Low: at most 5 % free and at most 5,000,000,000 bytes free; never for total 0.
    static bool IsLowOnSpace(qint64 freeBytes, qint64 totalBytes);

    // False when the constructor stopped early because the first argument was "-q".
    bool isSetUp() const { return quitAction != nullptr; }

    TrayIcon *tray() const { return trayIcon; }
    WidgetPopupNotice *popup() const { return popupNotice; }
    bool warningsOn() const { return warningsEnabled; }
    bool drivesOk() const { return allDrivesOk; }
    QVariantMap warned() const { return warnedDrives; }

    // Lets tests replay drive states; the source must outlive the object and
    // every query to it that is still stuck.
    void setDriveSource(const DriveSource *source);

public Q_SLOTS:
    void UpdateTrayIconMenu();
    void OnStartKivvle();
    void OnPreferences();
    void Quit();
    void OnMessageReceived(const QString &msg);
    void ShowWarning(const QString &path, const QVariantMap &spaceInfo);
    void OnSystemTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void refreshEntry(QAction *entry, const QString &drivePath);
    static void keepOnScreen(QMenu *menu);
    QPixmap drivePixmap(const QIcon &driveIcon);

    // Qt's QSystemTrayIcon cannot follow a tray that comes late or restarts (see trayicon.h).
    TrayIcon *trayIcon = nullptr;
    QAction *quitAction = nullptr;
    QAction *preferencesAction = nullptr;
    bool allDrivesOk = true;
    bool warningsEnabled = true;
    QVariantMap warnedDrives;
    WidgetPopupNotice *popupNotice = nullptr;

    // The tray icon does not own its menu.
    std::unique_ptr<QMenu> trayMenu;
    // Every drive query goes through here, bounded in time.
    std::unique_ptr<BoundedDriveSource> driveSource;
    QFileIconProvider iconProvider;
    // The icon for every drive entry; asking for a drive's own icon would look at the drive.
    QIcon driveIcon;
    // The drive icons at 32 px, decoded once: the pixmap cache is emptied every tick.
    QHash<qint64, QPixmap> drivePixmaps;
    // 0 marks a refreshing pass: the first tick, every fifth, and one that adds an entry.
    int refreshCounter = 0;
};
