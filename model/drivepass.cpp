// DriveModel: ticks and mount-table follows, one kind of pass over the drives.
#include "drivemodel.h"

#include "drives.h"
#include "drivesource.h"

#include <algorithm>

void DriveModel::tick()
{
    if (m_tick)
        force(*m_tick);
    // What follows of the mount table is still out counts as late answers:
    // the tick reads the mount table anew.
    m_follows.clear();
    ++m_ticks;
    m_allDrivesOk = true;

    const QStringList drives = m_source->drives();
    dropGone(drives);
    // A drive with a query out since an earlier tick is slow: it waits behind
    // the others from now on.
    for (auto it = m_askedIn.cbegin(); it != m_askedIn.cend(); ++it) {
        if (it.value() < m_ticks)
            m_slow.insert(it.key().drivePath);
    }
    for (int row = 0; row < m_rows.size(); ++row)
        updateReply(row);
    startPass(PassKind::Tick, drives, {});
}

void DriveModel::followMounts()
{
    // The list stays empty until the first tick.
    if (m_ticks == 0)
        return;
    const QStringList drives = m_source->drives();
    dropGone(drives);
    startPass(PassKind::Follow, drives, {});
}

void DriveModel::checkRoots(const QStringList &drivePaths)
{
    if (m_ticks == 0)
        return;
    const QStringList drives = m_source->drives();
    dropGone(drives);
    startPass(PassKind::Follow, drives, drivePaths);
}

// A drive that has left the mount table leaves the list at once, whatever is
// still out, takes its queries that have not started along, and is forgotten
// once none of its queries is out.
void DriveModel::dropGone(const QStringList &drives)
{
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        if (!drives.contains(m_rows.at(row).path))
            removeDrive(m_rows.at(row).path);
    }
    const QList<DriveQuery> asked = m_askedIn.keys();
    for (const DriveQuery &query : asked) {
        if (!drives.contains(query.drivePath) && m_calls.cancel(query.callName()))
            m_askedIn.remove(query);
    }
    for (auto it = m_slow.begin(); it != m_slow.end();) {
        const QString path = *it;
        const bool out = std::any_of(m_askedIn.keyBegin(), m_askedIn.keyEnd(),
                                     [&path](const DriveQuery &query) { return query.drivePath == path; });
        it = drives.contains(path) || out ? std::next(it) : m_slow.erase(it);
    }
    // Passes under way make no row for a drive that is gone.
    const auto forget = [&drives](Pass &pass) {
        for (PassDrive &drive : pass.drives) {
            if (!drives.contains(drive.path)) {
                drive.step = Step::Done;
                drive.seen = false;
            }
        }
    };
    if (m_tick)
        forget(*m_tick);
    for (Pass &pass : m_follows)
        forget(pass);
}

bool DriveModel::ask(const DriveQuery &query, AsyncCaller::Work work, AsyncCaller::Done done)
{
    const bool asked = m_calls.ask(
        query.callName(), std::move(work),
        [this, query, done = std::move(done)](const QVariant &value) {
            m_askedIn.remove(query);
            done(value);
            updateReply(rowOf(query.drivePath));
        },
        m_slow.contains(query.drivePath));
    if (asked)
        m_askedIn.insert(query, m_ticks);
    return asked;
}

DriveModel::Pass *DriveModel::passOf(quint64 id)
{
    if (m_tick && m_tick->id == id)
        return &*m_tick;
    for (Pass &pass : m_follows) {
        if (pass.id == id)
            return &pass;
    }
    return nullptr;
}

// A tick checks every drive in the mount table; a follow only the drives not
// listed (and any it is asked to recheck), and refreshes only what it adds.
void DriveModel::startPass(PassKind kind, const QStringList &drives, const QStringList &recheck)
{
    Pass fresh;
    fresh.kind = kind;
    fresh.id = ++m_passes;
    for (const QString &path : drives) {
        const bool listed = rowOf(path) >= 0;
        if (kind == PassKind::Follow) {
            if (listed && !recheck.contains(path))
                continue;
            // Another follow is already asking about it.
            const bool followed = std::any_of(m_follows.cbegin(), m_follows.cend(), [&path](const Pass &pass) {
                return std::any_of(pass.drives.cbegin(), pass.drives.cend(), [&path](const PassDrive &drive) {
                    return drive.path == path && drive.step != Step::Done;
                });
            });
            if (followed)
                continue;
        }
        PassDrive drive;
        drive.path = path;
        drive.listed = listed;
        fresh.drives << drive;
    }
    if (kind == PassKind::Tick) {
        for (const Row &row : std::as_const(m_rows))
            fresh.listedPaths << row.path;
    }
    if (fresh.drives.isEmpty() && kind == PassKind::Follow)
        return;

    Pass *pass = nullptr;
    if (kind == PassKind::Tick) {
        m_tick = std::move(fresh);
        pass = &*m_tick;
    } else {
        m_follows.push_back(std::move(fresh));
        pass = &m_follows.back();
    }
    const quint64 id = pass->id;
    const DriveSource *source = m_source;
    for (int i = 0; i < pass->drives.size(); ++i) {
        PassDrive &drive = pass->drives[i];
        const QString path = drive.path;
        if (!ask({DriveQuery::Kind::Root, path}, [source, path] { return QVariant(source->hasEntries(path)); },
                 [this, id, i](const QVariant &value) { onRoot(id, i, value.toBool()); })) {
            // A root check still out from before: a listed drive keeps its
            // row (a share that stopped answering), a new one waits.
            drive.step = drive.listed ? Step::Lists : Step::Done;
            continue;
        }
        // A listed drive is almost always still there: ask its figures at
        // once, so a slow drive's answers fit in one tick.
        if (drive.listed && kind == PassKind::Tick && m_refreshCounter == 0)
            askRefresh(*pass, i);
    }
    advance(id);
}

void DriveModel::askRefresh(Pass &pass, int index)
{
    PassDrive &drive = pass.drives[index];
    if (drive.asked)
        return;
    drive.asked = true;
    const quint64 id = pass.id;
    const QString path = drive.path;
    const QString nativeRoot = NativeRoot(path);
    const DriveSource *source = m_source;
    const int row = rowOf(path);
    // A query still out from before leaves the last answer standing.
    if (!ask({DriveQuery::Kind::Space, path},
             [source, nativeRoot] { return QVariant::fromValue(source->spaceInfo(nativeRoot)); },
             [this, id, index, path](const QVariant &value) { onSpace(id, index, path, value.value<SpaceInfo>()); }))
        drive.space = row < 0 ? std::nullopt : m_rows.at(row).space;
    if (!ask({DriveQuery::Kind::Label, path}, [source, nativeRoot] { return QVariant(source->volumeName(nativeRoot)); },
             [this, id, index, path](const QVariant &value) { onLabel(id, index, path, value.toString()); }))
        drive.label = row < 0 ? QString() : m_rows.at(row).label;
}

void DriveModel::onRoot(quint64 passId, int index, bool lists)
{
    // An answer after its pass is done comes too late to count.
    Pass *pass = passOf(passId);
    if (!pass)
        return;
    PassDrive &drive = pass->drives[index];
    if (drive.step != Step::CheckingRoot)
        return;
    if (lists) {
        drive.step = Step::Lists;
    } else {
        drive.step = Step::Done;
        removeDrive(drive.path);
    }
    advance(passId);
}

void DriveModel::onSpace(quint64 passId, int index, const QString &drivePath, const SpaceInfo &space)
{
    Pass *pass = passOf(passId);
    if (!pass) {
        lateAnswer(drivePath, space, std::nullopt);
        return;
    }
    pass->drives[index].space = space;
    advance(passId);
}

void DriveModel::onLabel(quint64 passId, int index, const QString &drivePath, const QString &label)
{
    Pass *pass = passOf(passId);
    if (!pass) {
        lateAnswer(drivePath, std::nullopt, label);
        return;
    }
    pass->drives[index].label = label;
    advance(passId);
}

// An answer that came after its pass was done: the row, if the drive is
// still listed, shows it as a refresh would, and late figures that are low
// turn the tray image. The image does not turn back here: the drives
// refreshed with it may still be low. A late label alone tells nothing new
// of the space, so it warns of nothing a second time.
void DriveModel::lateAnswer(const QString &drivePath, const std::optional<SpaceInfo> &space,
                            const std::optional<QString> &label)
{
    const int row = rowOf(drivePath);
    if (row < 0)
        return;
    if (!space) {
        if (label)
            relabel(row, *label);
        return;
    }
    if (takeIn(row, space, label.value_or(m_rows.at(row).label)))
        Q_EMIT refreshed(false);
}

void DriveModel::advance(quint64 passId)
{
    Pass *pass = passOf(passId);
    if (!pass)
        return;
    decide(*pass);
    if (apply(*pass))
        finish(passId);
}

// A drive is decided (seen or not, refreshed or not) once its root check has
// answered, unless a drive before it could still change that: a new row makes
// the rest of a tick a refreshing pass, for the drives after it only.
void DriveModel::decide(Pass &pass)
{
    const bool tick = pass.kind == PassKind::Tick;
    bool waitingBefore = false;
    bool newRowMayComeBefore = false;
    for (int index = 0; index < pass.drives.size(); ++index) {
        PassDrive &drive = pass.drives[index];
        if (drive.step != Step::CheckingRoot && drive.step != Step::Lists)
            continue;
        const bool mayWait = tick && m_refreshCounter != 0 && !pass.forced;
        if (drive.step == Step::CheckingRoot
            || (mayWait && ((!drive.listed && waitingBefore) || (drive.listed && newRowMayComeBefore)))) {
            waitingBefore = true;
            newRowMayComeBefore = newRowMayComeBefore || !drive.listed;
            continue;
        }
        drive.seen = true;
        // A follow may have listed it since the pass began.
        const bool isNew = rowOf(drive.path) < 0;
        if (tick && isNew)
            m_refreshCounter = 0;
        if (isNew || (tick && m_refreshCounter == 0)) {
            drive.step = Step::Fetching;
            askRefresh(pass, index);
        } else {
            drive.step = Step::Done;
        }
    }
}

// Takes in every refresh whose answers are in; rows are made in the order of
// the drives whatever order the answers come in. True once the pass is done.
bool DriveModel::apply(Pass &pass)
{
    bool done = true;
    for (int index = 0; index < pass.drives.size(); ++index) {
        PassDrive &drive = pass.drives[index];
        if (drive.step == Step::Fetching && (drive.space && drive.label))
            drive.step = Step::Ready;
        if (drive.step == Step::Fetching && pass.forced) {
            const int row = rowOf(drive.path);
            if (!drive.space)
                drive.space = row < 0 ? std::nullopt : m_rows.at(row).space;
            if (!drive.label)
                drive.label = row < 0 ? QString() : m_rows.at(row).label;
            drive.step = Step::Ready;
        }
        if (drive.step != Step::Ready) {
            done = done && drive.step == Step::Done;
            continue;
        }
        int row = rowOf(drive.path);
        if (row < 0) {
            row = insertionRow(pass, index);
            insertDrive(row, drive.path);
        }
        drive.step = Step::Done;
        // A mount followed between ticks that is low turns the image at once.
        if (takeIn(row, *drive.space, *drive.label) && pass.kind == PassKind::Follow)
            Q_EMIT refreshed(false);
    }
    return done;
}

// Where a new row goes: before the first row made in this pass for a drive
// after it, else after all the others.
int DriveModel::insertionRow(const Pass &pass, int index) const
{
    for (int later = index + 1; later < pass.drives.size(); ++later) {
        const PassDrive &drive = pass.drives.at(later);
        if (!drive.listed && drive.step == Step::Done && drive.seen) {
            const int row = rowOf(drive.path);
            if (row >= 0)
                return row;
        }
    }
    return int(m_rows.size());
}

void DriveModel::finish(quint64 passId)
{
    Pass *pass = passOf(passId);
    if (pass->kind == PassKind::Follow) {
        m_follows.erase(std::find_if(m_follows.begin(), m_follows.end(),
                                     [passId](const Pass &follow) { return follow.id == passId; }));
        return;
    }
    // The rows listed when the tick began that it did not see leave.
    const Pass tick = std::move(*m_tick);
    m_tick.reset();
    for (const QString &path : tick.listedPaths) {
        const bool seen = std::any_of(tick.drives.cbegin(), tick.drives.cend(),
                                      [&path](const PassDrive &drive) { return drive.path == path && drive.seen; });
        if (!seen)
            removeDrive(path);
    }
    const bool refreshing = m_refreshCounter == 0;
    m_refreshCounter = (m_refreshCounter + 1) % TicksPerRefresh;
    if (refreshing)
        Q_EMIT refreshed(m_allDrivesOk);
    Q_EMIT settled();
}

// The next tick has come: what has not answered counts as failed, but a
// listed drive whose root check is still out keeps its row.
void DriveModel::force(Pass &pass)
{
    pass.forced = true;
    for (PassDrive &drive : pass.drives) {
        if (drive.step == Step::CheckingRoot)
            drive.step = drive.listed ? Step::Lists : Step::Done;
    }
    advance(pass.id);
}
