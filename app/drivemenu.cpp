#include "drivemenu.h"

#include "drivemodel.h"
#include "entrydescription.h"
#include "usagegauge.h"
#include "displaytext.h"
#include "drives.h"

#include <QAction>
#include <QFileIconProvider>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmapCache>
#include <QScreen>

#include <algorithm>

namespace {
// The figures an entry's gauge was drawn for.
constexpr char GaugeSpace[] = "kivvleGaugeSpace";
} // namespace

DriveMenu::DriveMenu(DriveModel *model, QObject *entryOwner, QAction *preferences, QAction *quit)
    : m_model(model), m_entryOwner(entryOwner), m_preferences(preferences), m_quit(quit)
{
    connect(model, &DriveModel::rowsInserted, this, &DriveMenu::onRowsInserted);
    connect(model, &DriveModel::rowsRemoved, this, &DriveMenu::onRowsRemoved);
    connect(model, &DriveModel::dataChanged, this, &DriveMenu::onDataChanged);
    connect(model, &DriveModel::settled, this, &DriveMenu::onSettled);
    // Until the first tick is done the menu holds only the fixed entries:
    // one opened meanwhile takes the drives in as they come.
    if (!model->isSettled())
        m_hold.fillUntilSettled();
}

DriveMenu::~DriveMenu() = default;

void DriveMenu::setMenu(QMenu *menu)
{
    m_menu = menu;
    m_hold.setMenu(menu);
    m_entries.clear();
    if (!menu)
        return;
    // The fixed entries go in at once: a menu opened before the first tick
    // is never empty (an empty popup shows no window at all, or an invisible
    // one on Windows), and the drive entries take their places above them.
    const QList<QAction *> actions = menu->actions();
    if (!actions.contains(m_preferences)) {
        m_hold.appendSeparator();
        m_hold.insert(nullptr, m_preferences);
    }
    if (!actions.contains(m_quit)) {
        m_hold.appendSeparator();
        m_hold.insert(nullptr, m_quit);
    }
    // A drive entry's description on hover: its state in words, not colour alone.
    menu->setToolTipsVisible(true);
    for (int row = 0; row < m_model->rowCount(); ++row)
        makeEntry(row);
    updateWidths();
}

void DriveMenu::onRowsInserted(const QModelIndex &, int first, int last)
{
    if (!m_menu)
        return;
    for (int row = first; row <= last; ++row)
        makeEntry(row);
    updateWidths();
    Q_EMIT entriesChanged();
}

void DriveMenu::onRowsRemoved(const QModelIndex &, int first, int last)
{
    if (!m_menu)
        return;
    for (int row = last; row >= first; --row)
        m_hold.remove(m_entries.takeAt(row));
    updateWidths();
    Q_EMIT entriesChanged();
}

void DriveMenu::onDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    // Whether a drive answers in time shows in no text or gauge, only in the
    // description: an entry changed for nothing would make every tray host
    // fetch the menu again.
    static const QList<int> shown = {Qt::DisplayRole, DriveModel::LabelRole, DriveModel::SpaceRole,
                                     DriveModel::FreeTextRole, DriveModel::LowRole,
                                     Qt::AccessibleDescriptionRole};
    if (!m_menu || (!roles.isEmpty() && std::none_of(roles.cbegin(), roles.cend(), [](int role) {
                        return shown.contains(role);
                    })))
        return;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        updateEntry(row);
}

// A tick is done: a menu opened before the first one holds its shape from
// now on.
void DriveMenu::onSettled()
{
    if (!m_menu)
        return;
    QPixmapCache::clear();
    Q_EMIT entriesChanged();
    m_hold.settle();
}

void DriveMenu::makeEntry(int row)
{
    const QString drivePath = m_model->index(row).data(DriveModel::PathRole).toString();
    auto *entry = new QAction(m_entryOwner);
    entry->setData(drivePath);
    DescribeEntry(entry);
    // Before the next row's entry, else after the last drive entry: before
    // the first separator (an entry kept for a drive that has gone stays
    // above the new one).
    QAction *before = m_entries.value(row);
    if (!before) {
        const QList<QAction *> actions = m_menu->actions();
        const auto separator = std::find_if(actions.cbegin(), actions.cend(),
                                            [](const QAction *action) { return action->isSeparator(); });
        before = separator == actions.cend() ? nullptr : *separator;
    }
    m_entries.insert(row, entry);
    m_hold.insert(before, entry);
    connect(entry, &QAction::triggered, this, [this, entry, drivePath] {
        // Kept in the open menu for a drive that has gone: nothing to start.
        if (!m_hold.isGone(entry))
            Q_EMIT driveChosen(drivePath);
    });
    updateEntry(row);
}

void DriveMenu::updateEntry(int row)
{
    QAction *entry = m_entries.value(row);
    if (!entry)
        return;
    const QModelIndex index = m_model->index(row);
    const QString drivePath = index.data(DriveModel::PathRole).toString();
    entry->setText(DriveEntryText(index.data(DriveModel::LabelRole).toString(), DriveName(drivePath),
                                  index.data(DriveModel::FreeTextRole).toString(), QFontMetrics(m_menu->font()),
                                  m_textWidth));
    SetEntryDescription(entry, index.data(Qt::AccessibleDescriptionRole).toString());
    // A new gauge only for new figures: each new icon is a change the tray
    // host fetches (an image of its own over D-Bus).
    const QVariant space = index.data(DriveModel::SpaceRole);
    if (!entry->icon().isNull() && entry->property(GaugeSpace) == space)
        return;
    if (m_driveIcon.isNull())
        m_driveIcon = QFileIconProvider().icon(QAbstractFileIconProvider::Drive);
    entry->setProperty(GaugeSpace, space);
    entry->setIcon(UsageIcon(m_driveIcon, space.value<SpaceInfo>()));
}

void DriveMenu::updateWidths()
{
    const int width = textWidth();
    if (width == m_textWidth)
        return;
    m_textWidth = width;
    for (int row = 0; row < m_entries.size(); ++row)
        updateEntry(row);
}

// How wide an entry's text may be so that the menu, in as many columns as
// QMenu will lay it out in, stays on the screen with the free space of every
// entry: half the screen or less, less the icon and the margins.
int DriveMenu::textWidth() const
{
    const QScreen *screen = m_menu->screen() ? m_menu->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return 400;
    const QRect area = screen->availableGeometry();
    int rowHeight = QFontMetrics(m_menu->font()).height() + 8;
    const QList<QAction *> actions = m_menu->actions();
    for (QAction *action : actions) {
        if (!action->isSeparator() && m_menu->actionGeometry(action).height() > 0) {
            rowHeight = m_menu->actionGeometry(action).height();
            break;
        }
    }
    const int rows = qMax(m_model->rowCount(), int(actions.size()) - 4) + 4;
    const int columns = qMax(2, (rows * rowHeight + area.height() - 1) / qMax(1, area.height()));
    return qMax(100, area.width() / columns - 80);
}
