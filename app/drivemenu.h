#pragma once

#include "common/asynccall.h"

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class DriveSource;
class HelperApp;
class QAction;
class QMenu;

// The drive entries of the tray menu, kept in step with the machine's drives.
// A tick asks its drive queries and returns; the answers come back from
// worker threads, and the entries, the warnings and the tray image change as
// they come, in the order of the drives, exactly as a tick that waited for
// them would have changed them. A tick is done when every answer it needs has
// come, or when the next tick begins: a root check still out then counts as
// a root that lists nothing, a space query still out as an empty map, a label
// query as no label. A query still out is not asked again.
class DriveMenu final : public QObject
{
    Q_OBJECT
public:
    // Worker threads, however many drives and stuck queries there are.
    static constexpr int MaxThreads = 8;

    explicit DriveMenu(HelperApp &app);
    ~DriveMenu() override;

    // source must outlive this object and every query to it still running.
    void setSource(const DriveSource *source);

    // One tick of the refresh timer.
    void Tick();

    // True once the last tick is done. Answers that come later than their
    // tick may still update an entry.
    bool isSettled() const { return !m_tick.active; }

    // The label the last refresh of the drive found; empty when none did.
    QString label(const QString &drivePath) const { return m_labels.value(drivePath); }

    int threadCount() const { return m_calls.threadCount(); }
    int queriesOut() const { return m_calls.busyCount(); }

Q_SIGNALS:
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
        std::optional<QVariantMap> space;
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

    bool ask(const QString &kind, const QString &drivePath, AsyncCaller::Work work,
             std::function<void(const QVariant &)> done);
    void askRefresh(int index);
    void onRoot(quint64 tick, int index, bool lists);
    void onSpace(quint64 tick, int index, const QString &drivePath, const QVariantMap &space);
    void onLabel(quint64 tick, int index, const QString &drivePath, const QString &label);
    void advance();
    void finish();
    void forceDone();
    QAction *knownEntry(const QString &drivePath) const;
    void removeEntries(const QString &drivePath);
    QAction *entryAfter(int index) const;
    void refreshEntry(QAction *entry, const QString &drivePath, const QVariantMap &space, const QString &label);
    void lateAnswer(const QString &drivePath);
    int textWidth(QMenu *trayMenu) const;
    void keepOnScreen(QMenu *menu);
    QMenu *menu() const;

    HelperApp &m_app;
    const DriveSource *m_source = nullptr;
    AsyncCaller m_calls{MaxThreads};
    TickState m_tick;
    quint64 m_ticks = 0;
    // 0 marks a refreshing pass: the first tick, every fifth, and one that adds an entry.
    int m_refreshCounter = 0;
    // The tick each query still out was asked in.
    QHash<QString, quint64> m_askedIn;
    // What each drive's last refresh showed, for answers that come after their tick.
    QHash<QString, QVariantMap> m_spaces;
    QHash<QString, QString> m_labels;
    QFileIconProvider m_iconProvider;
    // The icon for every drive entry; asking for a drive's own icon would look at the drive.
    QIcon m_driveIcon;
    // The menu opened again since it was last opened: until its window is
    // shown, it is not yet exposed, and must not be opened again meanwhile.
    bool m_reopened = false;
};
