#include "helperapp.h"

#include "app/drivemenu.h"
#include "app/trayimage.h"
#include "common/displaytext.h"
#include "common/drives.h"
#include "common/sizeformat.h"
#include "widgets/widgetpopupnotice.h"

#include <QAction>
#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <limits>

namespace {
const QString TotalSpaceKey = QStringLiteral("TotalSpace");
const QString FreeSpaceKey = QStringLiteral("FreeSpace");
} // namespace

HelperApp::HelperApp(int &argc, char **argv)
    : QtSingleApplication(argc, argv)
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

    const QVariantMap settings = QSettings().value(QStringLiteral("Application/Settings")).toMap();
    warningsEnabled = settings.value(QStringLiteral("HelperWarning")).toBool();

    popupNotice = new WidgetPopupNotice(nullptr);
    popupNotice->setVisible(false);

    drives = std::make_unique<DriveMenu>(*this);
    if (driveSource)
        drives->setSource(driveSource);
}

void HelperApp::setDriveSource(const DriveSource *source)
{
    driveSource = source;
    if (drives)
        drives->setSource(source);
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
    trayIcon->setVisible(true);
    trayIcon->setToolTip(QCoreApplication::applicationName());

    trayMenu = std::make_unique<QMenu>();
    trayIcon->setContextMenu(trayMenu.get());
    connect(trayIcon, &TrayIcon::activated, this, &HelperApp::OnSystemTrayIconActivated);

    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &HelperApp::UpdateTrayIconMenu);
    timer->start(3000);
}

void HelperApp::Leave()
{
    // Deleted, not only hidden: a status notifier item stays listed until its
    // bus connection closes, and the process's files may stay open long after.
    delete trayIcon;
    trayIcon = nullptr;
    // The X server learns of the embedded icon's end before we go.
    QGuiApplication::sync();
    releaseInstance();
}

bool HelperApp::IsLowOnSpace(qint64 freeBytes, qint64 totalBytes)
{
    // Compared as integers: 5,000,000,001 bytes must not round down to the limit.
    // A NaN or infinite quotient (total 0) fails the first test.
    return double(freeBytes) / double(totalBytes) <= 0.05 && freeBytes <= Q_INT64_C(5000000000);
}

void HelperApp::UpdateTrayIconMenu()
{
    if (trayIcon)
        drives->Tick();
}

QPixmap HelperApp::drivePixmap(const QIcon &driveIcon)
{
    const qint64 key = driveIcon.cacheKey();
    if (const auto it = drivePixmaps.constFind(key); it != drivePixmaps.cend())
        return *it;

    const QSize size(32, 32);
    QPixmap pixmap = driveIcon.pixmap(size, QIcon::Normal, QIcon::Off);
    if (pixmap.size() != size) {
        // A theme without a 32 px drive icon gives a smaller (or no) pixmap; the
        // gauge needs the full canvas, so centre what there is on one.
        QPixmap canvas(size);
        canvas.fill(Qt::transparent);
        QPainter iconPainter(&canvas);
        driveIcon.paint(&iconPainter, QRect(QPoint(0, 0), size));
        iconPainter.end();
        pixmap = canvas;
    }

    if (drivePixmaps.size() >= 16)
        drivePixmaps.clear();
    drivePixmaps.insert(key, pixmap);
    return pixmap;
}

QIcon HelperApp::RenderUsageIcon(const QIcon &driveIcon, const QVariantMap &spaceInfo)
{
    const qint64 totalBytes = spaceInfo.value(TotalSpaceKey).toLongLong();
    const qint64 freeBytes = spaceInfo.value(FreeSpaceKey).toLongLong();

    QPixmap pixmap = drivePixmap(driveIcon);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(1, 22, 1, 30);
    background.setColorAt(0, QColor(Qt::gray));
    background.setColorAt(1, QColor(Qt::white));
    painter.setBrush(background);
    painter.setPen(QPen(QColor(Qt::gray), 0));
    painter.drawRoundedRect(QRect(1, 22, 30, 9), 4, 4, Qt::AbsoluteSize);

    if (totalBytes > 0) {
        const qint64 usedBytes = totalBytes - freeBytes;
        // Beyond about 300 PB the product would overflow; a double is exact enough there.
        const qint64 width = usedBytes <= std::numeric_limits<qint64>::max() / 30
                                 ? usedBytes * 30 / totalBytes
                                 : qint64(double(usedBytes) / double(totalBytes) * 30);
        const bool low = IsLowOnSpace(freeBytes, totalBytes);
        QLinearGradient bar(1, 22, 1, 31);
        if (low) {
            bar.setColorAt(0.0, QColor(216, 94, 82));
            bar.setColorAt(0.5, QColor(198, 76, 73));
            bar.setColorAt(1.0, QColor(175, 62, 54));
            allDrivesOk = false;
        } else {
            bar.setColorAt(0.0, QColor(104, 206, 82));
            bar.setColorAt(0.5, QColor(86, 188, 73));
            bar.setColorAt(1.0, QColor(72, 165, 54));
        }
        painter.setBrush(bar);
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRect(1, 22, int(qBound(Q_INT64_C(0), width, Q_INT64_C(30))), 10), 4, 4,
                                Qt::AbsoluteSize);
    }

    painter.setBrush(QBrush());
    painter.setPen(QPen(QColor(Qt::black), 0));
    painter.drawRoundedRect(QRect(1, 22, 30, 9), 4, 4, Qt::AbsoluteSize);
    painter.end();
    return QIcon(pixmap);
}

void HelperApp::ShowWarning(const QString &path, const QVariantMap &spaceInfo)
{
    // Before Initialize() there is no tray to show it in, nor a drive menu.
    if (!trayIcon)
        return;
    const qint64 totalBytes = spaceInfo.value(TotalSpaceKey).toLongLong();
    const qint64 freeBytes = spaceInfo.value(FreeSpaceKey).toLongLong();

    // The label the refresh that found the drive low has just read.
    const QString driveLine = QStringLiteral("%1 (%2)").arg(VisibleText(drives->label(path)),
                                                            VisibleText(DriveName(path)));
    const QString message =
        QStringLiteral("The following disk space is low:\n\n%1 (%2 total, %3 free)\n")
            .arg(driveLine, FormatSize(RoundUpTo4KiB(totalBytes)),
                 FormatSize(RoundUpTo4KiB(freeBytes)));
    trayIcon->showMessage(tr("Warning"), message, 10000);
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
    QProcess::startDetached(program, arguments);
}

void HelperApp::OnStartKivvle()
{
    const auto *action = qobject_cast<QAction *>(sender());
    const QString drive = action ? action->data().toString() : QString();
    LaunchMainApp(QStringLiteral("-d %1").arg(drive));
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
