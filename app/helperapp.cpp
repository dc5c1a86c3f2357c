#include "helperapp.h"

#include "app/drivesource.h"
#include "app/trayimage.h"
#include "common/displaytext.h"
#include "common/drives.h"
#include "common/sizeformat.h"
#include "widgets/widgetpopupnotice.h"

#include <QAction>
#include <QDir>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPixmapCache>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include <limits>

namespace {
const QString TotalSpaceKey = QStringLiteral("TotalSpace");
const QString FreeSpaceKey = QStringLiteral("FreeSpace");
} // namespace

HelperApp::HelperApp(int &argc, char **argv)
    : QtSingleApplication(argc, argv), driveSource(std::make_unique<BoundedDriveSource>(DriveSource::system()))
{
    QCoreApplication::setOrganizationName(QStringLiteral("Ardentile"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kivvle.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivvle"));

    // A start with "-q" only hands it over (or ends); it needs none of the rest.
    if (argc > 1 && qstrcmp(argv[1], "-q") == 0)
        return;

    connect(this, &QtSingleApplication::messageReceived, this, &HelperApp::OnMessageReceived);

    quitAction = new QAction(tr("Quit"), this);
    connect(quitAction, &QAction::triggered, this, &HelperApp::Quit);
    preferencesAction = new QAction(tr("Preferences..."), this);
    connect(preferencesAction, &QAction::triggered, this, &HelperApp::OnPreferences);

    const QVariantMap settings = QSettings().value(QStringLiteral("Application/Settings")).toMap();
    warningsEnabled = settings.value(QStringLiteral("HelperWarning")).toBool();

    popupNotice = new WidgetPopupNotice(nullptr);
    popupNotice->setVisible(false);
}

void HelperApp::setDriveSource(const DriveSource *source)
{
    driveSource = std::make_unique<BoundedDriveSource>(*source);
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

bool HelperApp::IsLowOnSpace(qint64 freeBytes, qint64 totalBytes)
{
    // Compared as integers: 5,000,000,001 bytes must not round down to the limit.
    // A NaN or infinite quotient (total 0) fails the first test.
    return double(freeBytes) / double(totalBytes) <= 0.05 && freeBytes <= Q_INT64_C(5000000000);
}

void HelperApp::UpdateTrayIconMenu()
{
    if (!trayIcon)
        return;
    allDrivesOk = true;

    QMenu *menu = trayIcon->contextMenu();
    // Everything below looks at the menu as it was when the tick began.
    const QList<QAction *> snapshot = menu->actions();
    QStringList knownPaths;
    QAction *insertionPoint = nullptr;
    for (QAction *action : snapshot) {
        const QString path = action->data().toString();
        if (!path.isEmpty())
            knownPaths << path;
        if (action->isSeparator()) {
            insertionPoint = action;
            break;
        }
    }

    QStringList seenPaths;
    const QStringList drives = driveSource->drives();
    for (const QString &drivePath : drives) {
        if (!driveSource->hasEntries(drivePath))
            continue;
        seenPaths << drivePath;

        QAction *entry = nullptr;
        if (knownPaths.contains(drivePath)) {
            for (QAction *action : snapshot) {
                if (action->data().toString() == drivePath) {
                    entry = action;
                    break;
                }
            }
        } else {
            entry = new QAction(this);
            entry->setData(drivePath);
            menu->insertAction(insertionPoint, entry);
            refreshCounter = 0;
            connect(entry, &QAction::triggered, this, &HelperApp::OnStartKivvle);
        }
        if (entry && refreshCounter == 0)
            refreshEntry(entry, drivePath);
    }

    if (!snapshot.contains(preferencesAction)) {
        menu->addSeparator();
        menu->addAction(preferencesAction);
    }
    if (!snapshot.contains(quitAction)) {
        menu->addSeparator();
        menu->addAction(quitAction);
    }

    for (QAction *action : snapshot) {
        const QString path = action->data().toString();
        if (!path.isEmpty() && !seenPaths.contains(path)) {
            menu->removeAction(action);
            delete action;
        }
    }

    if (menu->isVisible())
        keepOnScreen(menu);

    if (refreshCounter == 0) {
        trayIcon->setIcon(TrayImage(allDrivesOk ? QStringLiteral(":/app16.png")
                                                : QStringLiteral(":/app16_warning.png")));
    }
    QPixmapCache::clear();
    refreshCounter = (refreshCounter + 1) % 5;
}

// A menu opened in the first seconds is opened while still empty, and a
// window of no size is never shown: it appears with the first entries, where
// it was opened, and without the grab of pointer and keyboard that lets a menu
// close on a click elsewhere. Open it again there; QMenu then places it as any
// menu. A menu already shown grows as entries arrive: QMenu resizes it to its
// size hint, in columns no taller than the screen, but leaves it where it was,
// so move it back whole. Its size stays the hint's; adjustSize() would cap it
// at two thirds of the screen and cut the last entries off.
void HelperApp::keepOnScreen(QMenu *menu)
{
    if (!menu->windowHandle() || !menu->windowHandle()->isExposed()) {
        const QPoint openedAt = menu->pos();
        menu->hide();
        menu->popup(openedAt);
        return;
    }
    const QScreen *screen = menu->screen();
    if (!screen)
        return;
    const QSize size = menu->sizeHint();
    // Where menus may cover the panel, QMenu lays out for the whole screen.
    QRect area = screen->availableGeometry();
    if (size.width() > area.width() || size.height() > area.height())
        area = screen->geometry();
    QRect geometry(menu->geometry().topLeft(), size.boundedTo(area.size()));
    geometry.moveRight(qMin(geometry.right(), area.right()));
    geometry.moveBottom(qMin(geometry.bottom(), area.bottom()));
    geometry.moveLeft(qMax(geometry.left(), area.left()));
    geometry.moveTop(qMax(geometry.top(), area.top()));
    if (geometry != menu->geometry())
        menu->setGeometry(geometry);
}

void HelperApp::refreshEntry(QAction *entry, const QString &drivePath)
{
    const QString nativeRoot = NativeRoot(drivePath);
    const QVariantMap spaceInfo = driveSource->spaceInfo(nativeRoot);
    const qint64 freeBytes = spaceInfo.value(FreeSpaceKey).toLongLong();

    const QString freeText = QStringLiteral("%1 free").arg(FormatSize(RoundUpTo4KiB(freeBytes)));
    // One multi-argument arg(): a label or mount point holding "%1" stays as it is.
    const QString text = QStringLiteral("%1 (%2)  (%3)")
                             .arg(MenuText(driveSource->volumeName(nativeRoot)), MenuText(DriveName(drivePath)), freeText);
    entry->setText(text);
    if (driveIcon.isNull())
        driveIcon = iconProvider.icon(QAbstractFileIconProvider::Drive);
    entry->setIcon(RenderUsageIcon(driveIcon, spaceInfo));

    if (warningsEnabled && !warnedDrives.value(drivePath).toBool()
        && IsLowOnSpace(freeBytes, spaceInfo.value(TotalSpaceKey).toLongLong())) {
        warnedDrives.insert(drivePath, true);
        ShowWarning(drivePath, spaceInfo);
    }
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
    const qint64 totalBytes = spaceInfo.value(TotalSpaceKey).toLongLong();
    const qint64 freeBytes = spaceInfo.value(FreeSpaceKey).toLongLong();

    const QString nativeRoot = NativeRoot(path);
    const QString driveLine = QStringLiteral("%1 (%2)").arg(VisibleText(driveSource->volumeName(nativeRoot)),
                                                            VisibleText(DriveName(path)));
    const QString message =
        QStringLiteral("The following disk space is low:\n\n%1 (%2 total, %3 free)\n")
            .arg(driveLine, FormatSize(RoundUpTo4KiB(totalBytes)),
                 FormatSize(RoundUpTo4KiB(freeBytes)));
    if (trayIcon)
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
