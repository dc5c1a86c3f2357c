#pragma once

#include "asynccall.h"
#include "drivequery.h"
#include "fillforecast.h"
#include "spaceinfo.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <list>
#include <optional>

class DriveSource;

// The drives the tray lists: one row per drive, in the order the drives were
// first listed (a drive that comes back goes last), each with its label and
// figures. Ticks of the refresh timer and passes that follow the mount table
// keep it in step with the machine; it knows no widget.
//
// A pass asks its drive queries and returns; the answers come back from
// worker threads, and rows, warnings and the tray image change as they come,
// in the order of the drives, exactly as a pass that waited for them would
// have changed them. A tick is done when every answer it needs has come, or
// when the next tick begins: a root check still out then counts as a root
// that lists nothing for a drive not listed yet, and as one that lists for a
// drive already listed (a share whose server stopped answering keeps its
// row); a label query counts as the last label the drive gave, a space query
// as the last figures, or, for a drive that has never answered one, as
// figures not known: the row is Silent, never low. A query still out is not
// asked again.
//
// A drive's queries only ever delay that drive: each drive has at most one
// query of each kind out, and a drive that once had a query out across a tick
// is asked behind the others from then on (see AsyncCaller). At most
// MaxThreads worker threads; while fewer than MaxThreads - ThreadsKeptFree
// calls are stuck, drives that have never been slow always find a thread.
// A drive that leaves the mount table takes its queued calls along.
class DriveModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    // The refresh timer, and every how many ticks the figures are asked anew.
    static constexpr std::chrono::milliseconds TickInterval{3000};
    static constexpr int TicksPerRefresh = 5;
    // Worker threads, however many drives and stuck queries there are.
    static constexpr int MaxThreads = 64;
    // Threads that calls of drives that have been slow, and calls stuck,
    // never take: 16 shares hung in every call hold at most 48.
    static constexpr int ThreadsKeptFree = 8;

    enum Role {
        PathRole = Qt::UserRole + 1, // QString, the drive path: "/mnt/data/", "D:/"
        LabelRole,                   // QString, the label the last refresh found
        SpaceRole,                   // SpaceInfo; no value while the drive has never answered
        FreeTextRole,                // QString: "976 KB free", or "not answering"
        LowRole,                     // bool, low on space by its figures
        // Qt::AccessibleDescriptionRole, QString: the row's state in words (Description)
        AnsweringRole,               // bool, Reply is Answering
        ReplyRole,                   // Reply
    };

    // How a listed drive answers its queries.
    enum class Reply {
        Answering, // its figures are in, and nothing asked of it is overdue
        Stalled,   // a query has been out across a tick: its last figures stand
        Silent,    // it has never told its figures
    };
    Q_ENUM(Reply)

    explicit DriveModel(QObject *parent = nullptr);
    ~DriveModel() override;

    // The system's drives unless set; source must outlive this object and
    // every query to it still running.
    void setSource(const DriveSource *source);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // What a row says of its free space: "%1 free", or "not answering" for
    // figures never told.
    static QString FreeText(const std::optional<SpaceInfo> &space);

    // A row's state in words, for screen readers and tool tips, beside its
    // text: the used share and free space, then "read-only", "low on space",
    // when it will be full at the pace it is filling (forecast, see
    // FillForecast) and "not answering" when they hold: "97 % used, 976 KB
    // free, low on space, full in about 4 minutes". Only "not answering" for
    // figures never told.
    static QString Description(const std::optional<SpaceInfo> &space, Reply reply,
                               const QString &forecast = QString());

    // The low drives, named as their entries name them, for the tray's
    // tool tip: "Low on space: Photos (/mnt/photos)"; empty when none is low.
    QString lowSpaceNotice() const;

    // The row of the drive, -1 when it is not listed.
    int rowOf(const QString &drivePath) const;
    // The label the last refresh of the listed drive found; empty when none did.
    QString label(const QString &drivePath) const;

    // One tick of the refresh timer: checks every drive's root, adds and
    // removes rows, and on every TicksPerRefresh-th tick (and one that adds a
    // row) asks every listed drive's figures and label.
    void tick();
    // Follows a change of the mount table at once, outside the count of
    // ticks and beside a tick still out: the rows of drives that are gone
    // leave, and each new drive whose root lists something gets its row,
    // refreshed, once its figures and label are in. The other drives are
    // neither checked nor refreshed.
    void followMounts();
    // The media of these listed drives may have left while the drives stay
    // in the mount table (a card pulled from a reader): their roots are
    // checked now, and a root that lists nothing takes the row away.
    void checkRoots(const QStringList &drivePaths);

    // Ticks so far.
    quint64 ticks() const { return m_ticks; }
    // True once the last tick is done. Answers that come later than their
    // pass may still change a row.
    bool isSettled() const { return !m_tick; }
    int queriesOut() const { return m_calls.busyCount(); }
    int threadCount() const { return m_calls.threadCount(); }

Q_SIGNALS:
    // A refresh of the drive found it low on space; comes with every such
    // refresh, late answers included.
    void driveLow(const QString &drivePath, const SpaceInfo &space);
    // A refreshing tick has ended: allDrivesOk is false when a drive refreshed
    // since the tick began is low. Also comes, false, when a late answer or a
    // followed mount shows a low drive.
    void refreshed(bool allDrivesOk);
    // A tick is done.
    void settled();

private:
    struct Row
    {
        QString path;
        QString label;
        std::optional<SpaceInfo> space;
        Reply reply = Reply::Silent;
        // Fed by every refresh with figures, at the time of its tick.
        FillForecast forecast;
    };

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
        // Listed when the pass began; a new drive gets its row when it is done.
        bool listed = false;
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
        QList<PassDrive> drives;
        // The rows when a tick began: the ones not seen leave when it ends.
        QStringList listedPaths;
        // The next tick has come: what is still out counts as failed.
        bool forced = false;
        // No drive refreshed in this pass is low.
        bool allDrivesOk = true;
    };

    void startPass(PassKind kind, const QStringList &drives, const QStringList &recheck);
    Pass *passOf(quint64 id);
    void dropGone(const QStringList &drives);
    bool ask(const DriveQuery &query, AsyncCaller::Work work, AsyncCaller::Done done);
    void askRefresh(Pass &pass, int index);
    void onRoot(quint64 passId, int index, bool lists);
    void onSpace(quint64 passId, int index, const QString &drivePath, const SpaceInfo &space);
    void onLabel(quint64 passId, int index, const QString &drivePath, const QString &label);
    void lateAnswer(const QString &drivePath, const std::optional<SpaceInfo> &space,
                    const std::optional<QString> &label);
    void advance(quint64 passId);
    void decide(Pass &pass);
    bool apply(Pass &pass);
    int insertionRow(const Pass &pass, int index) const;
    void finish(quint64 passId);
    void force(Pass &pass);

    void insertDrive(int row, const QString &drivePath);
    void removeDrive(const QString &drivePath);
    // Takes a refresh's answers into the row; true when they show it low.
    bool takeIn(int row, const std::optional<SpaceInfo> &space, const QString &label);
    // A new label alone: the row's text changes, nothing else.
    void relabel(int row, const QString &label);
    Reply replyOf(const Row &row) const;
    void updateReply(int row);

    const DriveSource *m_source = nullptr;
    AsyncCaller m_calls{MaxThreads, ThreadsKeptFree};
    QList<Row> m_rows;
    // The tick under way, and the follows of the mount table since it began.
    std::optional<Pass> m_tick;
    std::list<Pass> m_follows;
    quint64 m_ticks = 0;
    quint64 m_passes = 0;
    // 0 marks a refreshing tick: the first, every TicksPerRefresh-th, and one that adds a row.
    int m_refreshCounter = 0;
    // The tick each query still out was asked in.
    QHash<DriveQuery, quint64> m_askedIn;
    // Drives that had a query out across a tick, while in the mount table.
    QSet<QString> m_slow;
    // No drive refreshed since the tick began is low.
    bool m_allDrivesOk = true;
};
