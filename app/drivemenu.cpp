#include "drivemenu.h"

#include "driveicon.h"
#include "drivemodel.h"
#include "entrydescription.h"
#include "usagegauge.h"
#include "displaytext.h"
#include "drives.h"

#include <QAction>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmapCache>
#include <QScreen>
#include <QStyle>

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
    if (m_menu)
        m_menu->removeEventFilter(this);
    m_menu = menu;
    m_fitting = false;
    m_textWidth = 0;
    m_hold.setMenu(menu);
    m_entries.clear();
    m_shortTexts.clear();
    m_parts.clear();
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
    if (menu->testAttribute(Qt::WA_WState_Polished))
        startFitting();
    else
        menu->installEventFilter(this);
    showTexts();
}

// A menu is polished as it is first sized (to be shown, placed or exported),
// before the size is worked out: the texts are fitted then, once the style
// has polished it, so that the first size is already the right one. Qt would
// polish the new menu as soon as events are processed: it waits for that
// first sizing instead, the only time its font is needed.
bool DriveMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_menu)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::PolishRequest)
        return true;
    if (event->type() != QEvent::Polish)
        return false;
    m_menu->removeEventFilter(this);
    watched->event(event);
    startFitting();
    return true;
}

void DriveMenu::startFitting()
{
    if (m_fitting)
        return;
    m_fitting = true;
    m_textWidth = 0;
    updateWidths();
    showTexts();
}

void DriveMenu::onRowsInserted(const QModelIndex &, int first, int last)
{
    if (!m_menu)
        return;
    for (int row = first; row <= last; ++row)
        makeEntry(row);
    updateWidths();
    showTexts();
    Q_EMIT entriesChanged();
}

void DriveMenu::onRowsRemoved(const QModelIndex &, int first, int last)
{
    if (!m_menu)
        return;
    for (int row = last; row >= first; --row) {
        m_hold.remove(m_entries.takeAt(row));
        m_shortTexts.removeAt(row);
        m_parts.removeAt(row);
    }
    m_textsChanged = true;
    updateWidths();
    // An entry that read like the one gone may read shorter again.
    showTexts();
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
    showTexts();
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
    m_shortTexts.insert(row, QString());
    m_parts.insert(row, DriveEntryParts());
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
    DriveEntryParts parts{index.data(DriveModel::LabelRole).toString(), DriveName(drivePath),
                          index.data(DriveModel::FreeTextRole).toString()};
    if (m_shortTexts.at(row).isNull() || parts != m_parts.at(row)) {
        m_shortTexts[row] = m_fitting ? DriveEntryText(parts.label, parts.driveName, parts.freeText,
                                                       QFontMetrics(m_menu->font()), m_textWidth)
                                      : WholeEntryText(parts.label, parts.driveName, parts.freeText);
        m_parts[row] = std::move(parts);
        m_textsChanged = true;
    }
    SetEntryDescription(entry, index.data(Qt::AccessibleDescriptionRole).toString());
    // A new gauge only for new figures: each new icon is a change the tray
    // host fetches (an image of its own over D-Bus).
    const QVariant space = index.data(DriveModel::SpaceRole);
    if (!entry->icon().isNull() && entry->property(GaugeSpace) == space)
        return;
    if (m_driveIcon.isNull())
        m_driveIcon = DriveIcon();
    entry->setProperty(GaugeSpace, space);
    entry->setIcon(UsageIcon(m_driveIcon, space.value<SpaceInfo>()));
}

// Two drives never read the same: the menu sees every row, so where the
// shortened texts of two are alike it keeps more of what tells them apart.
// Only the rows alike are made anew, so this stays cheap with many drives.
void DriveMenu::showTexts()
{
    if (!m_textsChanged)
        return;
    m_textsChanged = false;
    QStringList texts = m_shortTexts;
    // Whole texts of two drives are alike only where nothing tells them apart.
    if (m_fitting)
        TellEntriesApart(
            texts, [this](int row) { return m_parts.at(row); }, QFontMetrics(m_menu->font()), m_textWidth);
    bool changed = false;
    for (int row = 0; row < m_entries.size(); ++row) {
        // Unchanged texts are no change: a tray host would fetch the menu again.
        QAction *entry = m_entries.at(row);
        if (entry && entry->text() != texts.at(row)) {
            entry->setText(texts.at(row));
            changed = true;
        }
    }
    // A wider text widens an open menu where it is.
    if (changed && m_menu->isVisible())
        Q_EMIT entriesChanged();
}

void DriveMenu::updateWidths()
{
    if (!m_fitting)
        return;
    const int width = textWidth();
    if (width == m_textWidth)
        return;
    m_textWidth = width;
    for (int row = 0; row < m_entries.size(); ++row) {
        m_shortTexts[row] = QString();
        updateEntry(row);
    }
}

// How wide an entry's text may be so that the menu stays on the screen with
// the free space of every entry: half the screen or less, less the icon and
// the margins. A menu that scrolls has one column; one that does not is laid
// out by QMenu in as many columns as the screen's height needs, each narrower.
int DriveMenu::textWidth() const
{
    const QScreen *screen = m_menu->screen() ? m_menu->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return 400;
    const QRect area = screen->availableGeometry();
    if (m_menu->style()->styleHint(QStyle::SH_Menu_Scrollable, nullptr, m_menu))
        return qMax(100, area.width() / 2 - 80);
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
