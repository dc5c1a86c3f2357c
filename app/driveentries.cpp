// DriveMenu: the entries themselves, their text, gauge and place on the screen.
#include "drivemenu.h"

#include "app/usagegauge.h"
#include "common/displaytext.h"
#include "common/drives.h"
#include "common/sizeformat.h"

#include <QAction>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWindow>

QAction *DriveMenu::makeEntry(const QString &drivePath, QAction *before)
{
    auto *entry = new QAction(m_entryOwner);
    entry->setData(drivePath);
    m_hold.insert(before, entry);
    connect(entry, &QAction::triggered, this, [this, entry, drivePath] {
        // Kept in the open menu for a drive that has gone: nothing to start.
        if (!m_hold.isGone(entry))
            Q_EMIT driveChosen(drivePath);
    });
    return entry;
}

std::optional<SpaceInfo> DriveMenu::lastSpace(const QString &drivePath) const
{
    const auto it = m_spaces.constFind(drivePath);
    return it == m_spaces.cend() ? std::nullopt : std::optional<SpaceInfo>(*it);
}

QAction *DriveMenu::knownEntry(const QString &drivePath) const
{
    for (const QPointer<QAction> &action : m_tick.snapshot) {
        if (action && action->data().toString() == drivePath)
            return action;
    }
    return nullptr;
}

void DriveMenu::removeEntries(const QString &drivePath)
{
    for (const QPointer<QAction> &action : std::as_const(m_tick.snapshot)) {
        if (action && action->data().toString() == drivePath)
            m_hold.remove(action);
    }
    m_spaces.remove(drivePath);
    m_labels.remove(drivePath);
}

void DriveMenu::refreshEntry(QAction *entry, const QString &drivePath, const std::optional<SpaceInfo> &space,
                             const QString &label)
{
    if (space)
        m_spaces.insert(drivePath, *space);
    m_labels.insert(drivePath, label);
    // Figures never answered are not known: not 0 bytes free, nor low.
    const QString freeText = space ? QStringLiteral("%1 free").arg(FormatSize(RoundUpTo4KiB(space->free)))
                                   : QStringLiteral("not answering");

    QMenu *trayMenu = menu();
    const QString text = DriveEntryText(label, DriveName(drivePath), freeText, QFontMetrics(trayMenu->font()),
                                        textWidth(trayMenu));
    entry->setText(text);
    if (m_driveIcon.isNull())
        m_driveIcon = m_iconProvider.icon(QAbstractFileIconProvider::Drive);
    entry->setIcon(UsageIcon(m_driveIcon, space.value_or(SpaceInfo())));

    if (space && IsLowOnSpace(*space)) {
        m_allDrivesOk = false;
        Q_EMIT driveLow(drivePath, *space);
    }
}

// How wide an entry's text may be so that the menu, in as many columns as
// QMenu will lay it out in, stays on the screen with the free space of every
// entry: half the screen or less, less the icon and the margins.
int DriveMenu::textWidth(QMenu *trayMenu) const
{
    const QScreen *screen = trayMenu->screen() ? trayMenu->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return 400;
    const QRect area = screen->availableGeometry();
    int rowHeight = QFontMetrics(trayMenu->font()).height() + 8;
    for (QAction *action : trayMenu->actions()) {
        if (!action->isSeparator() && trayMenu->actionGeometry(action).height() > 0) {
            rowHeight = trayMenu->actionGeometry(action).height();
            break;
        }
    }
    const int rows = qMax(int(m_tick.drives.size()), int(trayMenu->actions().size()) - 4) + 4;
    const int columns = qMax(2, (rows * rowHeight + area.height() - 1) / qMax(1, area.height()));
    return qMax(100, area.width() / columns - 80);
}

// An answer that came after its tick was done: the entry, if the drive is
// still listed, shows it as a refresh would, and a low drive turns the tray
// image. The image does not turn back here: the drives refreshed with it
// may still be low.
void DriveMenu::lateAnswer(const QString &drivePath)
{
    QMenu *trayMenu = menu();
    if (!trayMenu)
        return;
    QAction *entry = nullptr;
    for (QAction *action : trayMenu->actions()) {
        if (action->data().toString() == drivePath) {
            entry = action;
            break;
        }
    }
    if (!entry) {
        // Kept only for drives in the menu.
        m_spaces.remove(drivePath);
        m_labels.remove(drivePath);
        return;
    }
    const std::optional<SpaceInfo> space = lastSpace(drivePath);
    refreshEntry(entry, drivePath, space, m_labels.value(drivePath));
    if (space && IsLowOnSpace(*space))
        Q_EMIT refreshed(false);
}

// A menu opened in the first seconds is opened while still empty, and a
// window of no size is never shown: it appears with the first entries, where
// it was opened, and without the grab of pointer and keyboard that lets a menu
// close on a click elsewhere. Open it again there, once: QMenu then places it
// as any menu. Opening it again before the X server has shown it would drop
// and retake the grab each time, and the focus, lost meanwhile, makes Qt close
// every popup. A menu already shown grows as entries arrive: QMenu resizes it
// to its size hint, in columns no taller than the screen, but leaves it where
// it was, so move it back whole. Its size stays the hint's; adjustSize() would
// cap it at two thirds of the screen and cut the last entries off.
void DriveMenu::keepOnScreen(QMenu *menu)
{
    if (!m_reopened && (!menu->windowHandle() || !menu->windowHandle()->isExposed())) {
        const QPoint openedAt = menu->pos();
        menu->hide();
        menu->popup(openedAt);
        m_reopened = true;
        // The next time the user opens it, it may be empty again.
        connect(menu, &QMenu::aboutToShow, this, [this] { m_reopened = false; }, Qt::SingleShotConnection);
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
