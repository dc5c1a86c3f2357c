#include "drivemenu.h"

#include "app/drivesource.h"
#include "app/usagegauge.h"
#include "common/displaytext.h"
#include "common/drives.h"
#include "common/sizeformat.h"

#include <QAction>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmapCache>
#include <QScreen>
#include <QWindow>

namespace {
// Calls stuck longer than a tick may hold all threads but these; the rest
// serve only drives that are in the menu, so a dead share remounted under
// ever new paths cannot take the threads the listed drives need.
constexpr int ThreadsKeptForListedDrives = 2;
} // namespace

DriveMenu::DriveMenu(QObject *entryOwner, QAction *preferences, QAction *quit)
    : m_entryOwner(entryOwner), m_preferences(preferences), m_quit(quit), m_source(&DriveSource::system())
{
}

DriveMenu::~DriveMenu() = default;

void DriveMenu::setSource(const DriveSource *source)
{
    m_source = source;
}

bool DriveMenu::ask(const QString &kind, const QString &drivePath, AsyncCaller::Work work,
                    std::function<void(const QVariant &)> done)
{
    const QString key = kind + u'\n' + drivePath;
    const bool asked = m_calls.ask(key, std::move(work), [this, key, done = std::move(done)](const QVariant &value) {
        m_askedIn.remove(key);
        done(value);
    });
    if (asked)
        m_askedIn.insert(key, m_tick.number);
    return asked;
}

void DriveMenu::Tick()
{
    QMenu *trayMenu = menu();
    if (!trayMenu)
        return;
    if (m_tick.active)
        forceDone();

    m_allDrivesOk = true;
    m_tick = TickState();
    m_tick.active = true;
    const quint64 tick = m_tick.number = ++m_ticks;

    // Everything below looks at the menu as it was when the tick began.
    const QList<QAction *> snapshot = trayMenu->actions();
    for (QAction *action : snapshot) {
        m_tick.snapshot << action;
        const QString path = action->data().toString();
        if (!path.isEmpty())
            m_tick.knownPaths << path;
        if (action->isSeparator()) {
            m_tick.insertionPoint = action;
            break;
        }
    }
    for (QAction *action : snapshot.mid(m_tick.snapshot.size()))
        m_tick.snapshot << action;
    m_tick.hadPreferences = snapshot.contains(m_preferences);
    m_tick.hadQuit = snapshot.contains(m_quit);

    const QStringList drives = m_source->drives();
    // A drive that is gone leaves the menu at once, whatever else is out.
    for (const QString &path : std::as_const(m_tick.knownPaths)) {
        if (!drives.contains(path))
            removeEntries(path);
    }

    int stuck = 0;
    for (auto it = m_askedIn.cbegin(); it != m_askedIn.cend(); ++it)
        stuck += it.value() < tick ? 1 : 0;
    const bool crowded = stuck >= MaxThreads - ThreadsKeptForListedDrives;

    const DriveSource *source = m_source;
    for (int i = 0; i < drives.size(); ++i) {
        Drive drive;
        drive.path = drives.at(i);
        m_tick.drives << drive;
    }
    for (int i = 0; i < m_tick.drives.size(); ++i) {
        const QString path = m_tick.drives.at(i).path;
        const bool listed = m_tick.knownPaths.contains(path);
        // A root check still out from an earlier tick counts as a root that lists nothing.
        if ((crowded && !listed)
            || !ask(QStringLiteral("root"), path, [source, path] { return QVariant(source->hasEntries(path)); },
                    [this, tick, i](const QVariant &value) { onRoot(tick, i, value.toBool()); })) {
            m_tick.drives[i].root = Root::Empty;
            continue;
        }
        // A listed drive is almost always still there: ask its figures at
        // once, so a slow drive's answers fit in one tick.
        if (listed && m_refreshCounter == 0)
            askRefresh(i);
    }
    advance();
}

void DriveMenu::askRefresh(int index)
{
    Drive &drive = m_tick.drives[index];
    const quint64 tick = m_tick.number;
    const QString path = drive.path;
    const QString nativeRoot = NativeRoot(path);
    const DriveSource *source = m_source;
    // A query still out from an earlier tick counts as failed.
    if (!drive.spaceAsked) {
        drive.spaceAsked = true;
        if (!ask(QStringLiteral("space"), path, [source, nativeRoot] { return QVariant::fromValue(source->spaceInfo(nativeRoot)); },
                 [this, tick, index, path](const QVariant &value) {
                     onSpace(tick, index, path, value.value<SpaceInfo>());
                 }))
            drive.space = SpaceInfo();
    }
    if (!drive.labelAsked) {
        drive.labelAsked = true;
        if (!ask(QStringLiteral("label"), path, [source, nativeRoot] { return QVariant(source->volumeName(nativeRoot)); },
                 [this, tick, index, path](const QVariant &value) { onLabel(tick, index, path, value.toString()); }))
            drive.label = QString();
    }
}

void DriveMenu::onRoot(quint64 tick, int index, bool lists)
{
    // An answer after its tick is done comes too late to count.
    if (!m_tick.active || tick != m_tick.number)
        return;
    Drive &drive = m_tick.drives[index];
    drive.root = lists ? Root::Lists : Root::Empty;
    if (!lists)
        removeEntries(drive.path);
    advance();
}

void DriveMenu::onSpace(quint64 tick, int index, const QString &drivePath, const SpaceInfo &space)
{
    if (m_tick.active && tick == m_tick.number) {
        m_tick.drives[index].space = space;
        advance();
        return;
    }
    m_spaces.insert(drivePath, space);
    lateAnswer(drivePath);
}

void DriveMenu::onLabel(quint64 tick, int index, const QString &drivePath, const QString &label)
{
    if (m_tick.active && tick == m_tick.number) {
        m_tick.drives[index].label = label;
        advance();
        return;
    }
    m_labels.insert(drivePath, label);
    lateAnswer(drivePath);
}

// Takes in what the answers so far allow. A drive is decided (seen or not,
// its entry refreshed or not) once its root check has answered, unless a
// drive before it could still change that: a new entry makes the rest of the
// tick a refreshing pass, for the drives after it only. Entries are made in
// the order of the drives whatever order the answers come in, and each is
// refreshed as soon as its own answers are in.
void DriveMenu::advance()
{
    bool waitingBefore = false;
    bool newEntryMayComeBefore = false;
    for (int index = 0; index < m_tick.drives.size(); ++index) {
        Drive &drive = m_tick.drives[index];
        if (drive.decided)
            continue;
        const bool known = m_tick.knownPaths.contains(drive.path);
        const bool mayWait = m_refreshCounter != 0 && !m_tick.forced;
        if (drive.root == Root::Waiting || (drive.root == Root::Lists && mayWait
                                            && ((!known && waitingBefore) || (known && newEntryMayComeBefore)))) {
            waitingBefore = true;
            newEntryMayComeBefore = newEntryMayComeBefore || !known;
            continue;
        }
        drive.decided = true;
        if (drive.root != Root::Lists)
            continue;
        m_tick.seenPaths << drive.path;
        if (known) {
            drive.entry = knownEntry(drive.path);
        } else {
            drive.isNew = true;
            m_refreshCounter = 0;
        }
        if (m_refreshCounter == 0 && (drive.isNew || drive.entry)) {
            drive.refresh = true;
            askRefresh(index);
        }
    }

    QMenu *trayMenu = menu();
    bool changed = false;
    bool done = true;
    for (int index = 0; index < m_tick.drives.size(); ++index) {
        Drive &drive = m_tick.drives[index];
        if (drive.applied)
            continue;
        if (!drive.decided) {
            done = false;
            continue;
        }
        if (drive.refresh && (!drive.space || !drive.label)) {
            if (!m_tick.forced) {
                done = false;
                continue;
            }
            drive.space = drive.space.value_or(SpaceInfo());
            drive.label = drive.label.value_or(QString());
        }
        if (drive.isNew) {
            auto *entry = new QAction(m_entryOwner);
            entry->setData(drive.path);
            m_hold.insert(entryAfter(index), entry);
            connect(entry, &QAction::triggered, this, [this, entry, path = drive.path] {
                // Kept in the open menu for a drive that has gone: nothing to start.
                if (!m_hold.isGone(entry))
                    Q_EMIT driveChosen(path);
            });
            drive.entry = entry;
            changed = true;
        }
        if (drive.refresh && drive.entry)
            refreshEntry(drive.entry, drive.path, *drive.space, *drive.label);
        drive.applied = true;
    }
    if (changed && trayMenu->isVisible())
        keepOnScreen(trayMenu);

    if (done)
        finish();
}

// Where a new entry goes: before the first entry made in this tick for a
// drive after it, else at the end of the drive entries.
QAction *DriveMenu::entryAfter(int index) const
{
    for (int later = index + 1; later < m_tick.drives.size(); ++later) {
        const Drive &drive = m_tick.drives.at(later);
        if (drive.isNew && drive.entry)
            return drive.entry;
    }
    return m_tick.insertionPoint;
}

void DriveMenu::finish()
{
    QMenu *trayMenu = menu();
    if (!m_tick.hadPreferences) {
        m_hold.appendSeparator();
        m_hold.insert(nullptr, m_preferences);
    }
    if (!m_tick.hadQuit) {
        m_hold.appendSeparator();
        m_hold.insert(nullptr, m_quit);
    }
    for (const QPointer<QAction> &action : std::as_const(m_tick.snapshot)) {
        if (!action)
            continue;
        const QString path = action->data().toString();
        if (!path.isEmpty() && !m_tick.seenPaths.contains(path))
            removeEntries(path);
    }
    if (trayMenu->isVisible())
        keepOnScreen(trayMenu);
    m_hold.settle();

    const bool refreshing = m_refreshCounter == 0;
    QPixmapCache::clear();
    m_refreshCounter = (m_refreshCounter + 1) % 5;
    m_tick.active = false;
    if (refreshing)
        Q_EMIT refreshed(m_allDrivesOk);
    Q_EMIT settled();
}

// The next tick has come: what has not answered counts as failed.
void DriveMenu::forceDone()
{
    m_tick.forced = true;
    for (Drive &drive : m_tick.drives) {
        if (drive.root == Root::Waiting) {
            drive.root = Root::Empty;
            removeEntries(drive.path);
        }
    }
    advance();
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

void DriveMenu::refreshEntry(QAction *entry, const QString &drivePath, const SpaceInfo &space, const QString &label)
{
    m_spaces.insert(drivePath, space);
    m_labels.insert(drivePath, label);
    const QString freeText = QStringLiteral("%1 free").arg(FormatSize(RoundUpTo4KiB(space.free)));

    QMenu *trayMenu = menu();
    const QString text = DriveEntryText(label, DriveName(drivePath), freeText, QFontMetrics(trayMenu->font()),
                                        textWidth(trayMenu));
    entry->setText(text);
    if (m_driveCanvas.isNull())
        m_driveCanvas = GaugeCanvas(m_iconProvider.icon(QAbstractFileIconProvider::Drive));
    entry->setIcon(UsageIcon(m_driveCanvas, space));

    if (IsLowOnSpace(space)) {
        m_allDrivesOk = false;
        Q_EMIT driveLow(drivePath, space);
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
    if (!entry)
        return;
    const SpaceInfo space = m_spaces.value(drivePath);
    refreshEntry(entry, drivePath, space, m_labels.value(drivePath));
    if (IsLowOnSpace(space))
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
