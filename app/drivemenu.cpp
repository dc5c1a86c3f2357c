#include "drivemenu.h"

#include "app/drivesource.h"
#include "common/drives.h"

#include <QAction>
#include <QMenu>
#include <QPixmapCache>

#include <algorithm>

QString DriveMenu::pathOfKey(const QString &key)
{
    return key.mid(key.indexOf(u'\n') + 1);
}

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
    const bool asked = m_calls.ask(
        key, std::move(work),
        [this, key, done = std::move(done)](const QVariant &value) {
            m_askedIn.remove(key);
            done(value);
        },
        m_slow.contains(drivePath));
    if (asked)
        m_askedIn.insert(key, m_ticks);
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
    // The tick reads the mount table anew; late answers to what was followed
    // count as late answers.
    m_following.clear();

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
    // A drive with a query out since an earlier tick is slow: it waits behind
    // the others from now on. A drive that is gone takes its calls that have
    // not started along, and is forgotten once none of its calls is out.
    const QStringList asked = m_askedIn.keys();
    for (const QString &key : asked) {
        const QString path = pathOfKey(key);
        if (!drives.contains(path)) {
            if (m_calls.cancel(key))
                m_askedIn.remove(key);
        } else if (m_askedIn.value(key) < tick) {
            m_slow.insert(path);
        }
    }
    for (auto it = m_slow.begin(); it != m_slow.end();) {
        const QString path = *it;
        const bool out = std::any_of(m_askedIn.keyBegin(), m_askedIn.keyEnd(),
                                     [&path](const QString &key) { return pathOfKey(key) == path; });
        it = drives.contains(path) || out ? std::next(it) : m_slow.erase(it);
    }

    const DriveSource *source = m_source;
    for (const QString &path : drives) {
        Drive drive;
        drive.path = path;
        m_tick.drives << drive;
    }
    for (int i = 0; i < m_tick.drives.size(); ++i) {
        const QString path = m_tick.drives.at(i).path;
        const bool listed = m_tick.knownPaths.contains(path);
        // A root check still out from an earlier tick counts as a root that lists nothing.
        if (!ask(QStringLiteral("root"), path, [source, path] { return QVariant(source->hasEntries(path)); },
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
    // A query still out from an earlier tick leaves the last answer standing.
    if (!drive.spaceAsked) {
        drive.spaceAsked = true;
        if (!ask(QStringLiteral("space"), path,
                 [source, nativeRoot] { return QVariant::fromValue(source->spaceInfo(nativeRoot)); },
                 [this, tick, index, path](const QVariant &value) {
                     onSpace(tick, index, path, value.value<SpaceInfo>());
                 })) {
            drive.spaceIn = true;
            drive.space = lastSpace(path);
        }
    }
    if (!drive.labelAsked) {
        drive.labelAsked = true;
        if (!ask(QStringLiteral("label"), path, [source, nativeRoot] { return QVariant(source->volumeName(nativeRoot)); },
                 [this, tick, index, path](const QVariant &value) { onLabel(tick, index, path, value.toString()); }))
            drive.label = m_labels.value(path);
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
        m_tick.drives[index].spaceIn = true;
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
        if (drive.refresh && (!drive.spaceIn || !drive.label)) {
            if (!m_tick.forced) {
                done = false;
                continue;
            }
            if (!drive.spaceIn) {
                drive.spaceIn = true;
                drive.space = lastSpace(drive.path);
            }
            if (!drive.label)
                drive.label = m_labels.value(drive.path);
        }
        if (drive.isNew) {
            drive.entry = makeEntry(drive.path, entryAfter(index));
            changed = true;
        }
        if (drive.refresh && drive.entry)
            refreshEntry(drive.entry, drive.path, drive.space, *drive.label);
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
