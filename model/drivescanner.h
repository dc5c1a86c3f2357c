#pragma once

#include "asynccall.h"
#include "drivebatch.h"
#include "drivequery.h"
#include "drivesource.h"
#include "fillforecast.h"
#include "spaceinfo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <list>
#include <memory>
#include <optional>

// The drives the tray lists, in the order they were first listed (a drive
// that comes back goes last), each with its label and figures, kept in step
// with the machine by ticks and by passes that follow the mount table. It
// says which drive appeared, was refreshed, stalled or went, by its index in
// drives(); it knows no widget and no item model (DriveModel shows it).
//
// A pass asks its questions and returns; the answers come back from worker
// threads, and drives, warnings and the tray image change as they come, in
// the order of the drives, exactly as a pass that waited for them would have
// changed them. A tick is done when every answer it needs has come, or when
// the next tick begins: a root check still out then counts as a root that
// lists nothing for a drive not listed yet, and as one that lists for a
// drive already listed (a share whose server stopped answering keeps its
// place); a label as the last label the drive gave, figures as the last
// ones, or, for a drive that has never told them, as not known: the drive is
// Silent, never low. A question still out is not asked again.
//
// The drives that have never been slow share one worker call per pass (see
// DriveBatch). A drive that holds that call for OverdueAfter is slow: the
// drives after it go on at once, each in a call of its own for that pass,
// and it is asked on its own from then on, one call per question and behind
// the others, as is a drive that had a question out across a tick. So a drive's questions only
// ever delay that drive, and at rest a pass costs one call. At most
// MaxThreads worker threads; while fewer than MaxThreads - ThreadsKeptFree
// calls are stuck, drives that have never been slow always find a thread. A
// drive that leaves the mount table takes its waiting calls along.
class DriveScanner final : public QObject
{
    Q_OBJECT
public:
    // The refresh clock's interval, and every how many ticks the figures are asked anew.
    static constexpr std::chrono::milliseconds TickInterval{3000};
    static constexpr int TicksPerRefresh = 5;
    // A question that holds the shared call this long makes its drive slow.
    static constexpr std::chrono::milliseconds OverdueAfter{500};
    // Worker threads, however many drives and stuck queries there are.
    static constexpr int MaxThreads = 64;
    // Threads that calls of drives that have been slow, and calls stuck,
    // never take: 16 shares hung in every call hold at most 48.
    static constexpr int ThreadsKeptFree = 8;

    // How a listed drive answers its queries.
    enum class Reply {
        Answering, // its figures are in, and nothing asked of it is overdue
        Stalled,   // a query has been out across a tick: its last figures stand
        Silent,    // it has never told its figures
    };
    Q_ENUM(Reply)

    struct Drive
    {
        QString path;
        QString label;
        // No value while the drive has never told its figures.
        std::optional<SpaceInfo> space;
        Reply reply = Reply::Silent;
        // Fed by every refresh that brings figures, at the time of its tick.
        FillForecast forecast;

        bool isLow() const { return space && IsLowOnSpace(*space); }
    };

    explicit DriveScanner(QObject *parent = nullptr);
    ~DriveScanner() override;

    // The system's drives unless set; source must outlive this object and
    // every query to it still running.
    void setSource(const DriveSource *source);

    const QList<Drive> &drives() const { return m_drives; }
    // The index of the drive in drives(), -1 when it is not listed.
    int indexOf(const QString &drivePath) const;
    // The label the last refresh of the listed drive found; empty when none did.
    QString label(const QString &drivePath) const;
    // The tray's notice of the low drives (see DriveWords::LowSpaceNotice).
    QString lowSpaceNotice() const;

    // One tick: checks every drive's root, lists and drops drives, and on
    // every TicksPerRefresh-th tick (and one that lists a drive) asks every
    // listed drive's figures and label.
    void tick();
    // Follows a change of the mount table at once, outside the count of
    // ticks and beside a tick still out: drives that are gone go, each new
    // drive whose root lists something is listed, refreshed, once its
    // figures and label are in, and so is refreshed a listed one that
    // another volume now covers. The other drives are neither checked nor
    // refreshed. A follow still out when a tick comes goes on beside it
    // until the tick after.
    void followMounts();
    // The media of these listed drives may have left while the drives stay
    // in the mount table (a card pulled from a reader): their roots are
    // checked now, and a root that lists nothing takes the drive away.
    void checkRoots(const QStringList &drivePaths);

    // Ticks so far.
    quint64 ticks() const { return m_ticks; }
    // True once the last tick is done. Answers that come later than their
    // pass may still change a drive.
    bool isSettled() const { return !m_tick; }
    // Calls out to the workers, and the threads they have started.
    int queriesOut() const { return m_calls.busyCount(); }
    int threadCount() const { return m_calls.threadCount(); }
    // Shared calls out that no drive has yet held for OverdueAfter: while one
    // is, drives in it may wait behind a slow one.
    int sharedCallsOut() const;
    // Calls asked of the workers so far: one per pass for the drives never
    // slow, and one per question of a slow drive.
    quint64 callsAsked() const { return m_callsAsked; }

Q_SIGNALS:
    // drives() has a new drive at index, or new answers of the one there
    // (only when they differ from its last), or its reply changed; went: the
    // drive at index has gone from drives().
    void appeared(int index);
    void refreshed(int index);
    void stalled(int index);
    void went(int index);
    // A refresh of the drive found it low on space; comes with every such
    // refresh, late answers included.
    void driveLow(const QString &drivePath, const SpaceInfo &space);
    // A refreshing tick has ended: allDrivesOk is false when a drive refreshed
    // since the tick began is low. Also comes, false, when a late answer or a
    // followed mount shows a low drive.
    void refreshDone(bool allDrivesOk);
    // A tick is done.
    void settled();

private:
    // Where one drive is in a pass.
    enum class Step {
        CheckingRoot, // its root check is out
        Lists,        // its root lists; a drive before it may still decide whether it is refreshed
        Fetching,     // to be refreshed: its figures or label are still out
        Ready,        // to be refreshed, everything in
        Done,         // taken in: listed (and refreshed if it was to be), or not seen
    };

    struct PassDrive
    {
        QString path;
        Step step = Step::CheckingRoot;
        // Listed when the pass began; a new drive is listed when it is done.
        bool listed = false;
        // Another volume is mounted at its path than when it was listed.
        bool remounted = false;
        bool seen = false;
        // Its figures and label have been asked (or found still out).
        bool asked = false;
        // The answers of a refresh; a space answer of no value: never told.
        std::optional<std::optional<SpaceInfo>> space;
        std::optional<QString> label;
    };

    enum class PassKind { Tick, Follow };

    struct Pass
    {
        PassKind kind = PassKind::Tick;
        quint64 id = 0;
        // The tick it began in.
        quint64 tick = 0;
        QList<PassDrive> drives;
        // The drives listed when a tick began: the ones not seen go when it ends.
        QStringList listedPaths;
        // The next tick has come: what is still out counts as failed.
        bool forced = false;
    };

    // A question out: the tick and the pass it was asked in, and the shared
    // call that holds it (0: a call of its own).
    struct Asked
    {
        quint64 tick = 0;
        quint64 pass = 0;
        quint64 batch = 0;
    };

    // A shared call of a pass: which of the pass's drives it asks, and what
    // of its answers has been taken in.
    struct BatchCall
    {
        quint64 id = 0;
        quint64 passId = 0;
        QList<int> indices;
        std::shared_ptr<DriveBatch> batch;
        // Drives whose answers are all taken in, from the first on.
        int taken = 0;
        // Of the drive at taken: its root answer is taken in, its label.
        bool rootTaken = false;
        bool labelTaken = false;
        // Split off: the call asks nothing after the question it was on.
        bool split = false;
        // The drive that held it when it was split, -1 if none.
        int culprit = -1;
    };

    void startPass(PassKind kind, const QList<DriveSource::MountedDrive> &drives, const QStringList &recheck);
    Pass *passOf(quint64 id);
    QList<DriveSource::MountedDrive> readDrives();
    void dropGone(const QStringList &drives);
    bool isOverdue(const Asked &asked) const;
    bool isOut(const DriveQuery &query) const;
    bool ask(quint64 passId, const DriveQuery &query, AsyncCaller::Work work, AsyncCaller::Done done);
    void askBatch(Pass &pass, const QList<int> &indices);
    void askRefresh(Pass &pass, int index);
    void askKind(Pass &pass, int index, DriveQuery::Kind kind);

    BatchCall *batchOf(quint64 id);
    void takeProgress(BatchCall &call);
    void release(const BatchCall &call, const DriveBatch::Progress &progress, int item, bool keepInFlight);
    void splitOverdue();
    // askRest: the drives the call will not reach go on in a call of their own.
    void stopBatch(BatchCall &call, bool askRest);
    void batchDone(quint64 id);
    void armOverdueCheck();

    void setRoot(Pass &pass, int index, bool lists);
    void onRoot(quint64 passId, int index, bool lists);
    void onSpace(quint64 passId, int index, const QString &drivePath, const SpaceInfo &space);
    void onLabel(quint64 passId, int index, const QString &drivePath, const QString &label);
    void lateAnswer(const QString &drivePath, const std::optional<SpaceInfo> &space,
                    const std::optional<QString> &label);
    void advance(quint64 passId);
    void decide(Pass &pass);
    bool apply(Pass &pass);
    int insertionIndex(const Pass &pass, int index) const;
    void finish(quint64 passId);
    void force(Pass &pass);

    void insertDrive(int index, const QString &drivePath);
    void removeDrive(const QString &drivePath);
    // Takes a refresh's answers in; true when they show the drive low.
    bool takeIn(int index, const std::optional<SpaceInfo> &space, const QString &label);
    // A new label alone: nothing else changes.
    void relabel(int index, const QString &label);
    Reply replyOf(const Drive &drive) const;
    void updateReply(int index);

    const DriveSource *m_source = nullptr;
    AsyncCaller m_calls{MaxThreads, ThreadsKeptFree};
    QList<Drive> m_drives;
    // Where indexOf begins its search.
    mutable int m_nextLookup = 0;
    // The tick under way, and the follows of the mount table still out.
    std::optional<Pass> m_tick;
    std::list<Pass> m_follows;
    std::list<BatchCall> m_batches;
    QTimer m_overdue;
    quint64 m_ticks = 0;
    quint64 m_passes = 0;
    quint64 m_batchIds = 0;
    quint64 m_callsAsked = 0;
    // 0 marks a refreshing tick: the first, every TicksPerRefresh-th, and one that lists a drive.
    int m_refreshCounter = 0;
    QHash<DriveQuery, Asked> m_askedIn;
    // Some question was out when the last tick began.
    bool m_mayBeOverdue = false;
    // Drives that were slow, while in the mount table.
    QSet<QString> m_slow;
    // What was mounted at each drive path when the mount table was last read.
    QHash<QString, QString> m_mounts;
    // The drive paths of the mount table when it was last read.
    QStringList m_lastPaths;
    // No drive refreshed since the tick began is low.
    bool m_allDrivesOk = true;
};
