#pragma once

#include "app/menuhold.h"
#include "common/asynccall.h"
#include "common/spaceinfo.h"

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <optional>

class DriveSource;
class QAction;

// The drive entries of the tray menu, kept in step with the machine's drives.
// A tick asks its drive queries and returns; the answers come back from
// worker threads, and the entries, the warnings and the tray image change as
// they come, in the order of the drives, exactly as a tick that waited for
// them would have changed them. A tick is done when every answer it needs has
// come, or when the next tick begins: a root check still out then counts as
// a root that lists nothing, a label query as the last label the drive gave,
// a space query as the last figures the drive gave, or, for a drive that has
// never answered one, as figures not known: its entry says the drive is not
// answering, and it is never low. A query still out is not asked again.
//
// A drive's queries only ever delay that drive: each drive has at most one
// query of each kind (root check, space, label) out, and a drive that once
// had a query out across a tick is asked behind the others from then on
// (see AsyncCaller). The bound: at most MaxThreads worker threads, and while
// fewer than MaxThreads - ThreadsKeptFree calls are stuck, drives that have
// never been slow always find a thread. Queued calls are at most three per
// drive listed in the mount table; a drive that leaves it takes its queued
// calls along.
//
// It knows the menu and the drive source; what the entries show is its own,
// what follows from it (launches, warnings, the tray image) is said through
// its signals.
class DriveMenu final : public QObject
{
    Q_OBJECT
public:
    // Worker threads, however many drives and stuck queries there are.
    static constexpr int MaxThreads = 64;
    // Threads that calls of drives that have been slow, and calls stuck,
    // never take: 16 shares hung in every call hold at most 48.
    static constexpr int ThreadsKeptFree = 8;

    // Drive entries are made as children of entryOwner; preferences and quit
    // are the fixed entries the first tick appends below them.
    DriveMenu(QObject *entryOwner, QAction *preferences, QAction *quit);
    ~DriveMenu() override;

    // source must outlive this object and every query to it still running.
    void setSource(const DriveSource *source);
    // The menu the entries go into; ticks do nothing until there is one.
    void setMenu(QMenu *menu)
    {
        m_menu = menu;
        m_hold.setMenu(menu);
    }

    // One tick of the refresh timer.
    void Tick();
    // Follows a change of the mount table at once, outside the count of
    // ticks and beside a tick still out: the entries of drives that are gone
    // leave, and each new drive whose root lists something gets its entry,
    // refreshed, once its figures and label are in. The other drives are
    // neither checked nor refreshed. The next tick takes over what is still
    // out.
    void followMounts();

    // True once the last tick is done. Answers that come later than their
    // tick may still update an entry.
    bool isSettled() const { return !m_tick.active; }

    // The label the last refresh of the drive found; empty when none did.
    QString label(const QString &drivePath) const { return m_labels.value(drivePath); }

    int threadCount() const { return m_calls.threadCount(); }
    int queriesOut() const { return m_calls.busyCount(); }

Q_SIGNALS:
    // The user chose the drive's entry.
    void driveChosen(const QString &drivePath);
    // A refresh of the drive's entry found it low on space; comes with every
    // such refresh, late answers included.
    void driveLow(const QString &drivePath, const SpaceInfo &space);
    // A refreshing pass has ended: allDrivesOk is false when a drive refreshed
    // since the tick began is low. Also comes, false, when a late answer shows
    // a low drive.
    void refreshed(bool allDrivesOk);
    // A tick is done.
    void settled();

private:
    enum class Root { Waiting, Lists, Empty };

    struct Drive
    {
        QString path;
        Root root = Root::Waiting;
        bool decided = false;
        bool applied = false;
        bool isNew = false;
        bool refresh = false;
        // In: the space answer has come or been given up; space empty: not known.
        bool spaceIn = false;
        std::optional<SpaceInfo> space;
        std::optional<QString> label;
        bool spaceAsked = false;
        bool labelAsked = false;
        QPointer<QAction> entry;
    };

    struct TickState
    {
        bool active = false;
        quint64 number = 0;
        QList<QPointer<QAction>> snapshot;
        bool hadPreferences = false;
        bool hadQuit = false;
        QStringList knownPaths;
        QPointer<QAction> insertionPoint;
        QList<Drive> drives;
        QStringList seenPaths;
        // The next tick has come: what is still out counts as failed.
        bool forced = false;
    };

    // A new drive that followMounts() is asking about.
    struct Follow
    {
        quint64 id = 0;
        bool spaceIn = false;
        std::optional<SpaceInfo> space;
        std::optional<QString> label;
    };

    bool ask(const QString &kind, const QString &drivePath, AsyncCaller::Work work,
             std::function<void(const QVariant &)> done);
    void askRefresh(int index);
    std::optional<SpaceInfo> lastSpace(const QString &drivePath) const;
    // Keys of the queries: the kind, a line break, the drive path.
    static QString pathOfKey(const QString &key);
    void onRoot(quint64 tick, int index, bool lists);
    void onSpace(quint64 tick, int index, const QString &drivePath, const SpaceInfo &space);
    void onLabel(quint64 tick, int index, const QString &drivePath, const QString &label);
    void advance();
    void finish();
    void forceDone();
    QAction *knownEntry(const QString &drivePath) const;
    void removeEntries(const QString &drivePath);
    QAction *entryAfter(int index) const;
    QAction *makeEntry(const QString &drivePath, QAction *before);
    void refreshEntry(QAction *entry, const QString &drivePath, const std::optional<SpaceInfo> &space,
                      const QString &label);
    void lateAnswer(const QString &drivePath);
    void onFollowRoot(const QString &drivePath, quint64 id, bool lists);
    void followAnswered(const QString &drivePath, quint64 id, const std::optional<SpaceInfo> &space,
                        const std::optional<QString> &label);
    int textWidth(QMenu *trayMenu) const;
    void keepOnScreen(QMenu *menu);
    QMenu *menu() const { return m_menu; }

    QObject *m_entryOwner;
    QAction *m_preferences;
    QAction *m_quit;
    QPointer<QMenu> m_menu;
    // Entries go in and out through it: an open menu keeps its rows.
    MenuHold m_hold;
    const DriveSource *m_source = nullptr;
    AsyncCaller m_calls{MaxThreads, ThreadsKeptFree};
    TickState m_tick;
    quint64 m_ticks = 0;
    // New drives followMounts() is asking about, until the next tick.
    QHash<QString, Follow> m_following;
    quint64 m_follows = 0;
    // 0 marks a refreshing pass: the first tick, every fifth, and one that adds an entry.
    int m_refreshCounter = 0;
    // The tick each query still out was asked in.
    QHash<QString, quint64> m_askedIn;
    // Drives that had a query out across a tick, while in the mount table.
    QSet<QString> m_slow;
    // The last figures and label each listed drive answered.
    QHash<QString, SpaceInfo> m_spaces;
    QHash<QString, QString> m_labels;
    QFileIconProvider m_iconProvider;
    // The icon every drive entry's gauge is drawn on, asked for once:
    // asking for a drive's own icon would look at the drive.
    QIcon m_driveIcon;
    // No drive refreshed since the tick began is low.
    bool m_allDrivesOk = true;
    // The menu opened again since it was last opened: until its window is
    // shown, it is not yet exposed, and must not be opened again meanwhile.
    bool m_reopened = false;
};
