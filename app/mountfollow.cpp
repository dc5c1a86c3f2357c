// DriveMenu: following the mount table between ticks.
#include "drivemenu.h"

#include "app/drivesource.h"
#include "app/usagegauge.h"
#include "common/drives.h"

#include <QAction>
#include <QMenu>

#include <algorithm>

void DriveMenu::followMounts()
{
    QMenu *trayMenu = menu();
    // The menu stays empty until the first tick.
    if (!trayMenu || m_ticks == 0)
        return;
    const QStringList drives = m_source->drives();
    QStringList listed;
    bool changed = false;
    const QList<QAction *> actions = trayMenu->actions();
    for (QAction *action : actions) {
        const QString path = action->data().toString();
        if (path.isEmpty())
            continue;
        if (drives.contains(path)) {
            listed << path;
            continue;
        }
        m_hold.remove(action);
        m_spaces.remove(path);
        m_labels.remove(path);
        changed = true;
    }
    for (auto it = m_following.begin(); it != m_following.end();)
        it = drives.contains(it.key()) ? std::next(it) : m_following.erase(it);
    const QStringList asked = m_askedIn.keys();
    for (const QString &key : asked) {
        if (!drives.contains(pathOfKey(key)) && m_calls.cancel(key))
            m_askedIn.remove(key);
    }

    const DriveSource *source = m_source;
    for (const QString &path : drives) {
        if (listed.contains(path) || m_following.contains(path))
            continue;
        const quint64 id = ++m_follows;
        // A root check still out is the tick's to wait for.
        if (ask(QStringLiteral("root"), path, [source, path] { return QVariant(source->hasEntries(path)); },
                [this, path, id](const QVariant &value) { onFollowRoot(path, id, value.toBool()); }))
            m_following.insert(path, {id, false, std::nullopt, std::nullopt});
    }
    if (changed && trayMenu->isVisible())
        keepOnScreen(trayMenu);
}

void DriveMenu::onFollowRoot(const QString &drivePath, quint64 id, bool lists)
{
    const auto it = m_following.find(drivePath);
    if (it == m_following.end() || it->id != id)
        return;
    if (!lists) {
        m_following.erase(it);
        return;
    }
    const QString nativeRoot = NativeRoot(drivePath);
    const DriveSource *source = m_source;
    if (!ask(QStringLiteral("space"), drivePath,
             [source, nativeRoot] { return QVariant::fromValue(source->spaceInfo(nativeRoot)); },
             [this, drivePath, id](const QVariant &value) {
                 followAnswered(drivePath, id, value.value<SpaceInfo>(), std::nullopt);
             })) {
        it->spaceIn = true;
        it->space = lastSpace(drivePath);
    }
    if (!ask(QStringLiteral("label"), drivePath, [source, nativeRoot] { return QVariant(source->volumeName(nativeRoot)); },
             [this, drivePath, id](const QVariant &value) {
                 followAnswered(drivePath, id, std::nullopt, value.toString());
             }))
        it->label = m_labels.value(drivePath);
    followAnswered(drivePath, id, std::nullopt, std::nullopt);
}

// Takes in a followed drive's figures or label; once both are in, the drive
// gets its entry after the others, unless a tick has made one meanwhile.
void DriveMenu::followAnswered(const QString &drivePath, quint64 id, const std::optional<SpaceInfo> &space,
                               const std::optional<QString> &label)
{
    const auto it = m_following.find(drivePath);
    if (it == m_following.end() || it->id != id) {
        // Late for what it was asked for: shown as any late answer.
        if (space)
            m_spaces.insert(drivePath, *space);
        if (label)
            m_labels.insert(drivePath, *label);
        if (space || label)
            lateAnswer(drivePath);
        return;
    }
    if (space) {
        it->spaceIn = true;
        it->space = space;
    }
    if (label)
        it->label = label;
    if (!it->spaceIn || !it->label)
        return;
    const Follow follow = m_following.take(drivePath);
    QMenu *trayMenu = menu();
    const QList<QAction *> actions = trayMenu->actions();
    if (std::any_of(actions.cbegin(), actions.cend(),
                    [&drivePath](const QAction *action) { return action->data().toString() == drivePath; }))
        return;
    const auto separator = std::find_if(actions.cbegin(), actions.cend(),
                                        [](const QAction *action) { return action->isSeparator(); });
    QAction *entry = makeEntry(drivePath, separator == actions.cend() ? nullptr : *separator);
    refreshEntry(entry, drivePath, follow.space, *follow.label);
    if (follow.space && IsLowOnSpace(*follow.space))
        Q_EMIT refreshed(false);
    if (trayMenu->isVisible())
        keepOnScreen(trayMenu);
}
