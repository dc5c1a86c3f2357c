#pragma once

#include "dbustypes_linux_p.h"

#include <QDBusContext>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QTimer>

class QAction;
class QMenu;

// A QMenu as com.canonical.dbusmenu, for hosts that draw the item's menu
// themselves. Its methods are what the adaptor generated from
// com.canonical.dbusmenu.xml calls; the menu is flat, entries only.
class DBusMenuExporter : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    // More ids than any menu of ours has: a call that names more is refused.
    static constexpr int MaxIdsPerCall = 4096;

    explicit DBusMenuExporter(QObject *parent);

    // Not owned; null exports an empty menu.
    void setMenu(QMenu *menu);

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    // Called by the adaptor for the host.
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, DBusMenuLayoutItem &layout);
    DBusMenuItemPropertiesList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    QDBusVariant GetProperty(int id, const QString &name);
    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    QList<int> EventGroup(const DBusMenuEventList &events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

Q_SIGNALS:
    // Relayed to the bus by the adaptor.
    void LayoutUpdated(uint revision, int parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool distinctIds(const QList<int> &ids, QList<int> &distinct);
    bool deliverEvent(int id, const QString &eventId);
    void hold();
    void release();
    void scheduleLayoutUpdate();
    int idOf(QAction *action);
    QAction *actionOf(int id) const;
    QVariantMap propertiesOf(QAction *action) const;
    QByteArray iconData(QAction *action, const QIcon &icon) const;
    void forget(QAction *action);
    DBusMenuLayoutItem layout(int parentId);

    // Not owned: forgotten when it goes.
    QMenu *m_menu = nullptr;
    // Entries' ids; 0 is the root.
    QHash<QAction *, int> m_ids;
    QHash<int, QAction *> m_actions;
    // Each entry's icon as PNG, made once per icon (QIcon::cacheKey()): a
    // host asks for the whole layout on every change and every opening.
    struct EncodedIcon
    {
        qint64 key = 0;
        QByteArray png;
    };
    mutable QHash<QAction *, EncodedIcon> m_icons;
    int m_nextId = 1;
    uint m_revision = 1;
    bool m_layoutUpdatePending = false;
    // Between the host's "opened" and "closed": the rows it shows, and
    // whether the menu changed meanwhile.
    QTimer m_holdLimit;
    QList<DBusMenuLayoutItem> m_shown;
    bool m_heldUpdate = false;
};
