// DriveScanner: ticks and mount-table follows, one kind of pass over the
// drives, and the calls that ask their questions.
#include "drivescanner.h"

#include "drivebatch.h"
#include "drives.h"
#include "drivewords.h"

#include <algorithm>

using Kind = DriveQuery::Kind;

namespace {
constexpr Kind Kinds[] = {Kind::Root, Kind::Label, Kind::Space};
} // namespace

DriveScanner::DriveScanner(QObject *parent) : QObject(parent), m_source(&DriveSource::system())
{
    m_overdue.setSingleShot(true);
    connect(&m_overdue, &QTimer::timeout, this, &DriveScanner::splitOverdue);
}

DriveScanner::~DriveScanner() = default;

void DriveScanner::setSource(const DriveSource *source)
{
    m_source = source;
}

// Passes ask about the drives in the order they are listed, so the search
// begins after the drive found last: with many drives a pass costs one
// comparison per drive, not one per drive listed before it.
int DriveScanner::indexOf(const QString &drivePath) const
{
    const int count = int(m_drives.size());
    for (int step = 0; step < count; ++step) {
        const int index = (m_nextLookup + step) % count;
        if (m_drives.at(index).path == drivePath) {
            m_nextLookup = index + 1;
            return index;
        }
    }
    return -1;
}

QString DriveScanner::label(const QString &drivePath) const
{
    const int index = indexOf(drivePath);
    return index < 0 ? QString() : m_drives.at(index).label;
}

QString DriveScanner::lowSpaceNotice() const
{
    QList<DriveWords::LowDrive> low;
    for (const Drive &drive : m_drives) {
        if (drive.isLow())
            low.append({drive.label, drive.path});
    }
    return DriveWords::LowSpaceNotice(low);
}

QList<DriveSource::MountedDrive> DriveScanner::readDrives()
{
    QList<DriveSource::MountedDrive> drives = m_source->mountedDrives();
    QStringList paths;
    paths.reserve(drives.size());
    for (const DriveSource::MountedDrive &drive : std::as_const(drives))
        paths << drive.path;
    // With the same drives as last time and nothing out or under way, no
    // drive, question or pass can name one that is gone.
    const bool quiet = !m_tick && m_follows.empty() && m_askedIn.isEmpty() && m_slow.isEmpty();
    if (!quiet || paths != m_lastPaths)
        dropGone(paths);
    m_lastPaths = paths;
    return drives;
}

void DriveScanner::tick()
{
    if (m_tick)
        force(*m_tick);
    // A follow still out goes on beside this tick, so a drive mounted just
    // before it is listed as soon as its answers come; one that has already
    // seen a tick begin gives up now.
    QList<quint64> old;
    for (const Pass &pass : m_follows) {
        if (pass.tick < m_ticks)
            old << pass.id;
    }
    for (const quint64 id : std::as_const(old)) {
        if (Pass *pass = passOf(id))
            force(*pass);
    }
    ++m_ticks;
    m_allDrivesOk = true;
    // Questions are asked in the tick under way: only those out now can be
    // overdue before the next one.
    m_mayBeOverdue = !m_askedIn.isEmpty();

    const QList<DriveSource::MountedDrive> drives = readDrives();
    // A drive with a question out since an earlier tick is slow: it is asked
    // on its own, behind the others, from now on.
    for (auto it = m_askedIn.cbegin(); it != m_askedIn.cend(); ++it) {
        if (isOverdue(*it))
            m_slow.insert(it.key().drivePath);
    }
    for (int index = 0; index < m_drives.size(); ++index)
        updateReply(index);
    startPass(PassKind::Tick, drives, {});
}

void DriveScanner::followMounts()
{
    // The list stays empty until the first tick.
    if (m_ticks == 0)
        return;
    startPass(PassKind::Follow, readDrives(), {});
}

void DriveScanner::checkRoots(const QStringList &drivePaths)
{
    if (m_ticks == 0)
        return;
    startPass(PassKind::Follow, readDrives(), drivePaths);
}

// A drive that has left the mount table goes at once, whatever is still out,
// takes its questions that have not started along, and is forgotten once
// none of its questions is out.
void DriveScanner::dropGone(const QStringList &drives)
{
    const QSet<QString> present(drives.cbegin(), drives.cend());
    for (int index = int(m_drives.size()) - 1; index >= 0; --index) {
        if (!present.contains(m_drives.at(index).path))
            removeDrive(m_drives.at(index).path);
    }
    const QList<DriveQuery> asked = m_askedIn.keys();
    for (const DriveQuery &query : asked) {
        if (!present.contains(query.drivePath) && m_askedIn.value(query).batch == 0
            && m_calls.cancel(query.callName()))
            m_askedIn.remove(query);
    }
    QSet<QString> out;
    for (auto it = m_askedIn.keyBegin(); it != m_askedIn.keyEnd(); ++it)
        out.insert(it->drivePath);
    for (auto it = m_slow.begin(); it != m_slow.end();)
        it = present.contains(*it) || out.contains(*it) ? std::next(it) : m_slow.erase(it);
    for (auto it = m_mounts.begin(); it != m_mounts.end();)
        it = present.contains(it.key()) ? std::next(it) : m_mounts.erase(it);
    // Passes under way list no drive that is gone.
    const auto forget = [&present](Pass &pass) {
        for (PassDrive &drive : pass.drives) {
            if (!present.contains(drive.path)) {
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

// Out across a tick, in a call of its own or one split off; a shared call
// still going is judged by the time its question takes.
bool DriveScanner::isOverdue(const Asked &asked) const
{
    if (asked.tick >= m_ticks)
        return false;
    if (asked.batch == 0)
        return true;
    const auto call = std::find_if(m_batches.cbegin(), m_batches.cend(),
                                   [&asked](const BatchCall &other) { return other.id == asked.batch; });
    return call == m_batches.cend() || call->split;
}

int DriveScanner::sharedCallsOut() const
{
    return int(std::count_if(m_batches.cbegin(), m_batches.cend(), [](const BatchCall &call) { return !call.split; }));
}

bool DriveScanner::isOut(const DriveQuery &query) const
{
    return m_askedIn.contains(query);
}

// A question of a slow drive, in a call of its own.
bool DriveScanner::ask(quint64 passId, const DriveQuery &query, AsyncCaller::Work work, AsyncCaller::Done done)
{
    if (isOut(query))
        return false;
    const bool asked = m_calls.ask(
        query.callName(), std::move(work),
        [this, query, done = std::move(done)](const QVariant &value) {
            const auto it = m_askedIn.constFind(query);
            if (it != m_askedIn.cend() && it->batch == 0)
                m_askedIn.erase(it);
            done(value);
            updateReply(indexOf(query.drivePath));
        },
        m_slow.contains(query.drivePath));
    if (asked) {
        m_askedIn.insert(query, {m_ticks, passId, 0});
        ++m_callsAsked;
    }
    return asked;
}

DriveScanner::Pass *DriveScanner::passOf(quint64 id)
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
// listed, those another volume now covers and any it is asked to recheck,
// and refreshes only what it lists or what is covered anew.
void DriveScanner::startPass(PassKind kind, const QList<DriveSource::MountedDrive> &drives, const QStringList &recheck)
{
    Pass fresh;
    fresh.kind = kind;
    fresh.id = ++m_passes;
    fresh.tick = m_ticks;
    for (const DriveSource::MountedDrive &mounted : drives) {
        const QString &path = mounted.path;
        const bool listed = indexOf(path) >= 0;
        const auto known = m_mounts.find(path);
        const bool remounted = listed && known != m_mounts.end() && !known->isEmpty() && *known != mounted.mount;
        if (known == m_mounts.end())
            m_mounts.insert(path, mounted.mount);
        else if (*known != mounted.mount)
            *known = mounted.mount;
        if (kind == PassKind::Follow) {
            if (listed && !remounted && !recheck.contains(path))
                continue;
            // Another follow is already asking about it.
            const bool followed = std::any_of(m_follows.cbegin(), m_follows.cend(), [&path](const Pass &pass) {
                return std::any_of(pass.drives.cbegin(), pass.drives.cend(), [&path](const PassDrive &drive) {
                    return drive.path == path && drive.step != Step::Done;
                });
            });
            if (followed && !remounted)
                continue;
        }
        PassDrive drive;
        drive.path = path;
        drive.listed = listed;
        drive.remounted = remounted;
        fresh.drives << drive;
    }
    if (kind == PassKind::Tick) {
        for (const Drive &drive : std::as_const(m_drives))
            fresh.listedPaths << drive.path;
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
    const bool refreshing = kind == PassKind::Tick && m_refreshCounter == 0;
    QList<int> shared;
    for (int i = 0; i < pass->drives.size(); ++i) {
        PassDrive &drive = pass->drives[i];
        const QString path = drive.path;
        const DriveQuery root{Kind::Root, path};
        if (isOut(root)) {
            // A root check still out from before: a listed drive keeps its
            // place (a share that stopped answering), a new one waits.
            drive.step = drive.listed ? Step::Lists : Step::Done;
            continue;
        }
        if (!m_slow.contains(path)) {
            shared << i;
            continue;
        }
        if (!ask(id, root, [source, path] { return QVariant(source->hasEntries(path)); },
                 [this, id, i](const QVariant &value) { onRoot(id, i, value.toBool()); })) {
            drive.step = drive.listed ? Step::Lists : Step::Done;
            continue;
        }
        // A listed drive is almost always still there: ask its figures at
        // once, so a slow drive's answers fit in one tick.
        if (drive.listed && (refreshing || drive.remounted))
            askRefresh(*pass, i);
    }
    if (!shared.isEmpty())
        askBatch(*pass, shared);
    advance(id);
}

void DriveScanner::askBatch(Pass &pass, const QList<int> &indices)
{
    const bool refreshing = pass.kind == PassKind::Tick && m_refreshCounter == 0;
    QList<DriveBatch::Item> items;
    for (const int index : indices) {
        const PassDrive &drive = pass.drives.at(index);
        items.append({drive.path, drive.listed, refreshing || drive.remounted});
    }
    BatchCall call;
    call.id = ++m_batchIds;
    call.passId = pass.id;
    call.indices = indices;
    call.batch = std::make_shared<DriveBatch>(items, pass.kind == PassKind::Tick);
    const QString key = QStringLiteral("batch\n") + QString::number(call.id);
    const std::shared_ptr<DriveBatch> batch = call.batch;
    const DriveSource *source = m_source;
    const quint64 id = call.id;
    // Never refused: its key is new.
    m_calls.ask(key, [batch, source] { batch->run(*source); return QVariant(); },
                [this, id](const QVariant &) { batchDone(id); });
    ++m_callsAsked;
    for (const int index : indices) {
        for (const Kind kind : Kinds) {
            // Pass ids begin at 1: a question not out yet is a new entry of pass 0.
            Asked &asked = m_askedIn[DriveQuery{kind, pass.drives.at(index).path}];
            if (asked.pass == 0)
                asked = {m_ticks, pass.id, id};
        }
        // Asked here: askRefresh leaves the figures to this call.
        pass.drives[index].asked = true;
    }
    m_batches.push_back(std::move(call));
    armOverdueCheck();
}

DriveScanner::BatchCall *DriveScanner::batchOf(quint64 id)
{
    for (BatchCall &call : m_batches) {
        if (call.id == id)
            return &call;
    }
    return nullptr;
}

// The questions of one drive of a call that are no longer its: all of them,
// or all but the one still running.
void DriveScanner::release(const BatchCall &call, const DriveBatch::Progress &progress, int item, bool keepInFlight)
{
    const QString path = call.batch->item(item).drivePath;
    const DriveBatch::Answer &answer = progress.answers.at(size_t(item));
    for (const Kind kind : Kinds) {
        const bool answered = kind == Kind::Root ? answer.lists.has_value()
                              : kind == Kind::Label ? answer.label.has_value()
                                                    : answer.space.has_value();
        if (keepInFlight && !progress.finished && progress.current == item && progress.kind == kind && !answered)
            continue;
        const auto it = m_askedIn.constFind({kind, path});
        if (it != m_askedIn.cend() && it->batch == call.id)
            m_askedIn.erase(it);
    }
}

// Takes in the answers of a call that have come, in the order of its drives.
void DriveScanner::takeProgress(BatchCall &call)
{
    const DriveBatch::Progress progress = call.batch->progress();
    const quint64 passId = call.passId;
    while (call.taken < call.batch->size()) {
        const int item = call.taken;
        const DriveBatch::Answer &answer = progress.answers.at(size_t(item));
        const int index = call.indices.at(item);
        const QString &path = call.batch->item(item).drivePath;
        Pass *pass = passOf(passId);
        if (answer.lists && !call.rootTaken) {
            call.rootTaken = true;
            if (pass && index < pass->drives.size()) {
                // The drive that held a split call has its figures asked on its own.
                if (!answer.fetches || item == call.culprit)
                    pass->drives[index].asked = false;
                setRoot(*pass, index, *answer.lists);
            }
        }
        if (answer.label && !call.labelTaken) {
            call.labelTaken = true;
            if (pass)
                pass->drives[index].label = *answer.label;
            else
                lateAnswer(path, std::nullopt, *answer.label);
        }
        if (!answer.done)
            break;
        if (answer.space) {
            if (pass)
                pass->drives[index].space = *answer.space;
            else
                lateAnswer(path, *answer.space, std::nullopt);
        }
        release(call, progress, item, false);
        ++call.taken;
        call.rootTaken = call.labelTaken = false;
        updateReply(indexOf(path));
    }
}

// The drive asked now in a call has held it too long: it is slow, the call
// ends after its question, and the drives after it are asked at once, each
// in a call of its own for this pass: where one share hangs, others on the
// same network often do too, and a chain of them must not hold the rest
// back one after another.
void DriveScanner::stopBatch(BatchCall &call, bool askRest)
{
    call.split = true;
    call.batch->abandon();
    takeProgress(call);
    const DriveBatch::Progress progress = call.batch->progress();
    const int last = progress.finished ? call.batch->size() : std::max(progress.current, call.taken);
    if (!progress.finished && progress.current >= 0) {
        call.culprit = progress.current;
        m_slow.insert(call.batch->item(progress.current).drivePath);
        release(call, progress, progress.current, true);
    }
    // The questions of the drives the call will not reach are free again.
    for (int item = last + 1; item < call.batch->size(); ++item)
        release(call, progress, item, false);
    Pass *pass = passOf(call.passId);
    if (!pass || progress.finished || pass->forced || !askRest)
        return;
    if (call.culprit >= 0) {
        const int index = call.indices.at(call.culprit);
        PassDrive &drive = pass->drives[index];
        // What it still needs beside the question it is stuck in, on its own.
        if (drive.step != Step::CheckingRoot) {
            drive.asked = false;
            if (drive.step == Step::Fetching)
                askRefresh(*pass, index);
        }
    }
    for (int item = last + 1; item < call.batch->size(); ++item) {
        const int index = call.indices.at(item);
        pass->drives[index].asked = false;
        askBatch(*pass, {index});
    }
}

void DriveScanner::splitOverdue()
{
    const auto now = std::chrono::steady_clock::now();
    QList<quint64> overdue;
    for (BatchCall &call : m_batches) {
        if (call.split)
            continue;
        const DriveBatch::Progress progress = call.batch->progress();
        if (!progress.finished && progress.current >= 0 && now - progress.since >= OverdueAfter)
            overdue << call.id;
    }
    QSet<quint64> passes;
    for (const quint64 id : std::as_const(overdue)) {
        if (BatchCall *call = batchOf(id)) {
            passes.insert(call->passId);
            stopBatch(*call, true);
        }
    }
    for (const quint64 passId : std::as_const(passes))
        advance(passId);
    armOverdueCheck();
}

// While a shared call is out, look again when its question would be overdue.
void DriveScanner::armOverdueCheck()
{
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> next;
    for (const BatchCall &call : m_batches) {
        if (call.split)
            continue;
        const DriveBatch::Progress progress = call.batch->progress();
        if (progress.finished)
            continue;
        const auto since = progress.current >= 0 ? progress.since : now;
        const auto left = std::max<std::chrono::steady_clock::duration>(since + OverdueAfter - now,
                                                                         std::chrono::milliseconds(1));
        next = next ? std::min(*next, left) : left;
    }
    if (!next) {
        m_overdue.stop();
        return;
    }
    m_overdue.start(std::chrono::ceil<std::chrono::milliseconds>(*next));
}

void DriveScanner::batchDone(quint64 id)
{
    BatchCall *call = batchOf(id);
    if (!call)
        return;
    const quint64 passId = call->passId;
    takeProgress(*call);
    // What the call never reached, or was abandoned in, is free again.
    const DriveBatch::Progress progress = call->batch->progress();
    for (int item = call->taken; item < call->batch->size(); ++item)
        release(*call, progress, item, false);
    QStringList paths;
    for (int item = 0; item < call->batch->size(); ++item)
        paths << call->batch->item(item).drivePath;
    m_batches.remove_if([id](const BatchCall &other) { return other.id == id; });
    armOverdueCheck();
    for (const QString &path : std::as_const(paths))
        updateReply(indexOf(path));
    advance(passId);
}

// The figures and label of a drive to be refreshed, each unless in or out.
void DriveScanner::askRefresh(Pass &pass, int index)
{
    PassDrive &drive = pass.drives[index];
    if (drive.asked)
        return;
    drive.asked = true;
    askKind(pass, index, Kind::Label);
    askKind(pass, index, Kind::Space);
}

void DriveScanner::askKind(Pass &pass, int index, Kind kind)
{
    PassDrive &drive = pass.drives[index];
    if (kind == Kind::Label ? drive.label.has_value() : drive.space.has_value())
        return;
    const QString path = drive.path;
    const auto out = m_askedIn.constFind({kind, path});
    // This pass's own question comes; one from before leaves the last answer standing.
    if (out != m_askedIn.cend() && out->pass == pass.id)
        return;
    const int at = indexOf(path);
    const quint64 id = pass.id;
    const QString nativeRoot = NativeRoot(path);
    const DriveSource *source = m_source;
    bool asked = false;
    if (out == m_askedIn.cend()) {
        asked = kind == Kind::Label
                    ? ask(id, {kind, path}, [source, nativeRoot] { return QVariant(source->volumeName(nativeRoot)); },
                          [this, id, index, path](const QVariant &value) { onLabel(id, index, path, value.toString()); })
                    : ask(id, {kind, path},
                          [source, nativeRoot] { return QVariant::fromValue(source->spaceInfo(nativeRoot)); },
                          [this, id, index, path](const QVariant &value) {
                              onSpace(id, index, path, value.value<SpaceInfo>());
                          });
    }
    if (asked)
        return;
    if (kind == Kind::Label)
        drive.label = at < 0 ? QString() : m_drives.at(at).label;
    else
        drive.space = at < 0 ? std::nullopt : m_drives.at(at).space;
}

void DriveScanner::setRoot(Pass &pass, int index, bool lists)
{
    PassDrive &drive = pass.drives[index];
    if (drive.step != Step::CheckingRoot)
        return;
    if (lists) {
        drive.step = Step::Lists;
    } else {
        drive.step = Step::Done;
        removeDrive(drive.path);
    }
}

void DriveScanner::onRoot(quint64 passId, int index, bool lists)
{
    // An answer after its pass is done comes too late to count.
    Pass *pass = passOf(passId);
    if (!pass)
        return;
    setRoot(*pass, index, lists);
    advance(passId);
}

void DriveScanner::onSpace(quint64 passId, int index, const QString &drivePath, const SpaceInfo &space)
{
    Pass *pass = passOf(passId);
    if (!pass) {
        lateAnswer(drivePath, space, std::nullopt);
        return;
    }
    pass->drives[index].space = space;
    advance(passId);
}

void DriveScanner::onLabel(quint64 passId, int index, const QString &drivePath, const QString &label)
{
    Pass *pass = passOf(passId);
    if (!pass) {
        lateAnswer(drivePath, std::nullopt, label);
        return;
    }
    pass->drives[index].label = label;
    advance(passId);
}

// An answer that came after its pass was done: the drive, if still listed,
// shows it as a refresh would, and late figures that are low turn the tray
// image. The image does not turn back here: the drives refreshed with it may
// still be low. A late label alone tells nothing new of the space, so it
// warns of nothing a second time.
void DriveScanner::lateAnswer(const QString &drivePath, const std::optional<SpaceInfo> &space,
                              const std::optional<QString> &label)
{
    const int index = indexOf(drivePath);
    if (index < 0)
        return;
    if (!space) {
        if (label)
            relabel(index, *label);
        return;
    }
    if (takeIn(index, space, label.value_or(m_drives.at(index).label)))
        Q_EMIT refreshDone(false);
}

void DriveScanner::advance(quint64 passId)
{
    Pass *pass = passOf(passId);
    if (!pass)
        return;
    decide(*pass);
    if (apply(*pass))
        finish(passId);
}

// A drive is decided (seen or not, refreshed or not) once its root check has
// answered, unless a drive before it could still change that: a new drive
// makes the rest of a tick a refreshing pass, for the drives after it only.
void DriveScanner::decide(Pass &pass)
{
    const bool tick = pass.kind == PassKind::Tick;
    bool waitingBefore = false;
    bool newMayComeBefore = false;
    for (int index = 0; index < pass.drives.size(); ++index) {
        PassDrive &drive = pass.drives[index];
        if (drive.step != Step::CheckingRoot && drive.step != Step::Lists)
            continue;
        const bool mayWait = tick && m_refreshCounter != 0 && !pass.forced;
        if (drive.step == Step::CheckingRoot
            || (mayWait && ((!drive.listed && waitingBefore) || (drive.listed && newMayComeBefore)))) {
            waitingBefore = true;
            newMayComeBefore = newMayComeBefore || !drive.listed;
            continue;
        }
        drive.seen = true;
        // A follow may have listed it since the pass began.
        const bool isNew = indexOf(drive.path) < 0;
        if (tick && isNew)
            m_refreshCounter = 0;
        if (isNew || drive.remounted || (tick && m_refreshCounter == 0)) {
            drive.step = Step::Fetching;
            askRefresh(pass, index);
        } else {
            drive.step = Step::Done;
        }
    }
}

// Takes in every refresh whose answers are in; drives are listed in the
// order of the drives whatever order the answers come in. True once the pass
// is done.
bool DriveScanner::apply(Pass &pass)
{
    bool done = true;
    for (int index = 0; index < pass.drives.size(); ++index) {
        PassDrive &drive = pass.drives[index];
        if (drive.step == Step::Fetching && (drive.space && drive.label))
            drive.step = Step::Ready;
        if (drive.step == Step::Fetching && pass.forced) {
            const int at = indexOf(drive.path);
            if (!drive.space)
                drive.space = at < 0 ? std::nullopt : m_drives.at(at).space;
            if (!drive.label)
                drive.label = at < 0 ? QString() : m_drives.at(at).label;
            drive.step = Step::Ready;
        }
        if (drive.step != Step::Ready) {
            done = done && drive.step == Step::Done;
            continue;
        }
        int at = indexOf(drive.path);
        if (at < 0) {
            at = insertionIndex(pass, index);
            insertDrive(at, drive.path);
        }
        drive.step = Step::Done;
        // A mount followed between ticks that is low turns the image at once.
        if (takeIn(at, *drive.space, *drive.label) && pass.kind == PassKind::Follow)
            Q_EMIT refreshDone(false);
    }
    return done;
}

// Where a new drive goes: before the first drive listed in this pass that
// comes after it, else after all the others.
int DriveScanner::insertionIndex(const Pass &pass, int index) const
{
    for (int later = index + 1; later < pass.drives.size(); ++later) {
        const PassDrive &drive = pass.drives.at(later);
        if (!drive.listed && drive.step == Step::Done && drive.seen) {
            const int at = indexOf(drive.path);
            if (at >= 0)
                return at;
        }
    }
    return int(m_drives.size());
}

void DriveScanner::finish(quint64 passId)
{
    // Its calls that are still out bring only late answers now.
    for (BatchCall &call : m_batches) {
        if (call.passId == passId && !call.split)
            stopBatch(call, false);
    }
    armOverdueCheck();
    Pass *pass = passOf(passId);
    if (!pass)
        return;
    if (pass->kind == PassKind::Follow) {
        m_follows.remove_if([passId](const Pass &follow) { return follow.id == passId; });
        return;
    }
    // The drives listed when the tick began that it did not see go.
    const Pass tick = std::move(*m_tick);
    m_tick.reset();
    QSet<QString> seen;
    seen.reserve(tick.drives.size());
    for (const PassDrive &drive : tick.drives) {
        if (drive.seen)
            seen.insert(drive.path);
    }
    for (const QString &path : tick.listedPaths) {
        if (!seen.contains(path))
            removeDrive(path);
    }
    const bool refreshing = m_refreshCounter == 0;
    m_refreshCounter = (m_refreshCounter + 1) % TicksPerRefresh;
    if (refreshing)
        Q_EMIT refreshDone(m_allDrivesOk);
    Q_EMIT settled();
}

// The next tick has come: what has not answered counts as failed, but a
// listed drive whose root check is still out keeps its place.
void DriveScanner::force(Pass &pass)
{
    const quint64 id = pass.id;
    pass.forced = true;
    // What its calls have answered counts; they ask nothing more.
    for (BatchCall &call : m_batches) {
        if (call.passId != id)
            continue;
        if (!call.split)
            stopBatch(call, false);
        else
            takeProgress(call);
    }
    Pass *still = passOf(id);
    if (!still)
        return;
    for (PassDrive &drive : still->drives) {
        if (drive.step == Step::CheckingRoot)
            drive.step = drive.listed ? Step::Lists : Step::Done;
    }
    advance(id);
}

void DriveScanner::insertDrive(int index, const QString &drivePath)
{
    m_drives.insert(index, Drive{drivePath, QString(), std::nullopt, Reply::Silent, {}});
    Q_EMIT appeared(index);
}

void DriveScanner::removeDrive(const QString &drivePath)
{
    const int index = indexOf(drivePath);
    if (index < 0)
        return;
    m_drives.removeAt(index);
    Q_EMIT went(index);
}

bool DriveScanner::takeIn(int index, const std::optional<SpaceInfo> &space, const QString &label)
{
    Drive &drive = m_drives[index];
    const Drive before = drive;
    // A refresh without figures keeps the last ones the drive told. The
    // ticks are the forecast's clock: refreshes come on them.
    if (space) {
        drive.space = *space;
        drive.forecast.add(qint64(m_ticks) * TickInterval.count(), space->free);
    }
    drive.label = label;
    drive.reply = replyOf(drive);
    // Nothing to say of a drive whose answers are the ones it gave before:
    // its entry and gauge stay as they are drawn. Its description may still
    // change: the same free space ends a forecast.
    if (drive.space != before.space || drive.label != before.label || drive.reply != before.reply
        || drive.forecast.words() != before.forecast.words())
        Q_EMIT refreshed(index);
    if (!m_drives.at(index).isLow())
        return false;
    m_allDrivesOk = false;
    const Drive low = m_drives.at(index);
    Q_EMIT driveLow(low.path, *low.space);
    return true;
}

void DriveScanner::relabel(int index, const QString &label)
{
    Drive &drive = m_drives[index];
    if (drive.label == label)
        return;
    drive.label = label;
    Q_EMIT refreshed(index);
}

DriveScanner::Reply DriveScanner::replyOf(const Drive &drive) const
{
    if (!drive.space)
        return Reply::Silent;
    if (!m_mayBeOverdue || m_askedIn.isEmpty())
        return Reply::Answering;
    for (const Kind kind : Kinds) {
        const auto it = m_askedIn.constFind({kind, drive.path});
        if (it != m_askedIn.cend() && isOverdue(*it))
            return Reply::Stalled;
    }
    return Reply::Answering;
}

void DriveScanner::updateReply(int index)
{
    if (index < 0)
        return;
    const Reply reply = replyOf(m_drives.at(index));
    if (reply == m_drives.at(index).reply)
        return;
    m_drives[index].reply = reply;
    Q_EMIT stalled(index);
}
