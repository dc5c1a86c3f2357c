#include "dbusmenuexporter_linux_p.h"

#include "pngdata.h"
#include "statusnotifiertext.h"
#include "dbusmenuadaptor.h"

#include <QAccessible>
#include <QAction>
#include <QActionEvent>
#include <QMenu>
#include <QSet>
#include <QTimer>

namespace {

// How long a menu a host opened holds changes back when the host never says it closed.
constexpr int HoldLimit = 15000;

} // namespace

DBusMenuExporter::DBusMenuExporter(QObject *parent) : QObject(parent)
{
    registerTrayDBusTypes();
    new DBusMenuAdaptor(this);
    m_holdLimit.setSingleShot(true);
    m_holdLimit.setInterval(HoldLimit);
    connect(&m_holdLimit, &QTimer::timeout, this, &DBusMenuExporter::release);
}

void DBusMenuExporter::setMenu(QMenu *menu)
{
    if (m_menu) {
        m_menu->removeEventFilter(this);
        disconnect(m_menu, nullptr, this, nullptr);
    }
    m_ids.clear();
    m_actions.clear();
    m_icons.clear();
    m_menu = menu;
    if (m_menu) {
        m_menu->installEventFilter(this);
        connect(m_menu, &QObject::destroyed, this, [this] {
            m_menu = nullptr;
            m_ids.clear();
            m_actions.clear();
            m_icons.clear();
        });
    }
    scheduleLayoutUpdate();
}

bool DBusMenuExporter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_menu) {
        switch (event->type()) {
        case QEvent::ActionRemoved:
            forget(static_cast<QActionEvent *>(event)->action());
            scheduleLayoutUpdate();
            break;
        case QEvent::ActionAdded:
        case QEvent::ActionChanged:
            scheduleLayoutUpdate();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// One update for all the changes of a refresh: hosts fetch the whole layout
// again. Not while the host shows the menu: its rows stay where they are.
void DBusMenuExporter::scheduleLayoutUpdate()
{
    if (m_holdLimit.isActive()) {
        m_heldUpdate = true;
        return;
    }
    if (m_layoutUpdatePending)
        return;
    m_layoutUpdatePending = true;
    QTimer::singleShot(0, this, [this] {
        m_layoutUpdatePending = false;
        ++m_revision;
        emit LayoutUpdated(m_revision, 0);
    });
}

uint DBusMenuExporter::GetLayout(int parentId, int, const QStringList &, DBusMenuLayoutItem &layout)
{
    layout = this->layout(parentId);
    return m_revision;
}

// Each id once, in the order first named; false, with an error sent, when a
// call names more ids than any menu of ours has, so that no caller can keep
// the GUI thread busy with one request.
bool DBusMenuExporter::distinctIds(const QList<int> &ids, QList<int> &distinct)
{
    QSet<int> seen;
    for (const int id : ids) {
        if (seen.contains(id))
            continue;
        if (seen.size() >= MaxIdsPerCall) {
            if (calledFromDBus())
                sendErrorReply(QDBusError::LimitsExceeded,
                               QStringLiteral("more than %1 ids in one call").arg(MaxIdsPerCall));
            return false;
        }
        seen.insert(id);
        distinct << id;
    }
    return true;
}

DBusMenuItemPropertiesList DBusMenuExporter::GetGroupProperties(const QList<int> &ids, const QStringList &)
{
    DBusMenuItemPropertiesList list;
    QList<int> distinct;
    if (!distinctIds(ids, distinct))
        return list;
    for (const int id : std::as_const(distinct)) {
        if (QAction *action = actionOf(id))
            list << DBusMenuItemProperties{id, propertiesOf(action)};
    }
    return list;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString &name)
{
    QAction *action = actionOf(id);
    const QVariant value = action ? propertiesOf(action).value(name) : QVariant();
    if (!value.isValid() && calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no property %1").arg(name));
    return QDBusVariant(value);
}

void DBusMenuExporter::Event(int id, const QString &eventId, const QDBusVariant &, uint)
{
    deliverEvent(id, eventId);
}

QList<int> DBusMenuExporter::EventGroup(const DBusMenuEventList &events)
{
    QList<int> unknown;
    if (events.size() > MaxIdsPerCall) {
        if (calledFromDBus())
            sendErrorReply(QDBusError::LimitsExceeded,
                           QStringLiteral("more than %1 events in one call").arg(MaxIdsPerCall));
        return unknown;
    }
    // One group is one moment: the same event twice in it happens once.
    QSet<QPair<int, QString>> delivered;
    for (const DBusMenuEvent &event : events) {
        const QPair<int, QString> key{event.id, event.eventId};
        if (delivered.contains(key))
            continue;
        delivered.insert(key);
        if (!deliverEvent(event.id, event.eventId))
            unknown << event.id;
    }
    return unknown;
}

// The entries are always current: nothing to update first. Hosts built on
// libdbusmenu-gtk (waybar, Xfce's panel) ask this of the root as they open
// the menu and never send "opened" or "closed": the asking holds the rows as
// "opened" does.
bool DBusMenuExporter::AboutToShow(int id)
{
    if (id == 0)
        hold();
    return false;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    idErrors.clear();
    if (ids.contains(0))
        hold();
    return {};
}

// The host shows the menu: its rows as they are now stay until it closes.
void DBusMenuExporter::hold()
{
    if (!m_holdLimit.isActive())
        m_shown = layout(0).children;
    // A host that never says "closed" holds the menu back only so long.
    m_holdLimit.start();
}

void DBusMenuExporter::release()
{
    m_holdLimit.stop();
    m_shown.clear();
    if (m_heldUpdate) {
        m_heldUpdate = false;
        scheduleLayoutUpdate();
    }
}

// A choice triggers the entry as a click in the program's own menu would; an
// entry that is gone does nothing.
bool DBusMenuExporter::deliverEvent(int id, const QString &eventId)
{
    QAction *action = id == 0 ? nullptr : actionOf(id);
    // An id the menu does not have changes nothing, "opened" included.
    if (id != 0 && !action)
        return false;
    if (eventId == u"opened")
        hold();
    else if (eventId == u"closed")
        release();
    // The root is there, and does nothing.
    if (id == 0)
        return true;
    if (eventId == u"clicked" && action->isEnabled() && !action->isSeparator())
        QTimer::singleShot(0, action, &QAction::trigger);
    return true;
}

int DBusMenuExporter::idOf(QAction *action)
{
    auto it = m_ids.find(action);
    if (it == m_ids.end()) {
        it = m_ids.insert(action, m_nextId++);
        m_actions.insert(*it, action);
    }
    return *it;
}

void DBusMenuExporter::forget(QAction *action)
{
    m_actions.remove(m_ids.take(action));
    m_icons.remove(action);
}

QAction *DBusMenuExporter::actionOf(int id) const
{
    QAction *action = m_actions.value(id);
    return action && m_menu && m_menu->actions().contains(action) ? action : nullptr;
}

QVariantMap DBusMenuExporter::propertiesOf(QAction *action) const
{
    QVariantMap properties;
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        properties.insert(QStringLiteral("label"), StatusNotifierMenuText(action->text()));
        if (const QIcon icon = action->icon(); !icon.isNull())
            properties.insert(QStringLiteral("icon-data"), iconData(action, icon));
        // What the program's own menu tells a screen reader: the text, then
        // the description. A host reads accessible-desc in place of the
        // label (GTK's dbusmenu client makes it the entry's accessible
        // name), so it carries both.
        const QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(action);
        const QString description = accessible ? accessible->text(QAccessible::Description) : QString();
        if (!description.isEmpty()) {
            const QString name = accessible->text(QAccessible::Name).trimmed();
            properties.insert(QStringLiteral("accessible-desc"),
                              name.isEmpty() ? description : name + QStringLiteral(", ") + description);
        }
    }
    if (!action->isEnabled())
        properties.insert(QStringLiteral("enabled"), false);
    if (!action->isVisible())
        properties.insert(QStringLiteral("visible"), false);
    return properties;
}

// A new gauge is a new QIcon, and so a new key; the same icon set again is not.
QByteArray DBusMenuExporter::iconData(QAction *action, const QIcon &icon) const
{
    EncodedIcon &encoded = m_icons[action];
    if (encoded.png.isEmpty() || encoded.key != icon.cacheKey()) {
        encoded.key = icon.cacheKey();
        encoded.png = PngData(icon.pixmap(QSize(16, 16), 1.0).toImage());
    }
    return encoded.png;
}

DBusMenuLayoutItem DBusMenuExporter::layout(int parentId)
{
    // Polished as a menu about to be sized for the screen is: its owner may
    // make its texts fit only then.
    if (m_menu)
        m_menu->ensurePolished();
    DBusMenuLayoutItem root;
    if (parentId != 0) {
        // The menu is flat: an entry has no children.
        if (QAction *action = actionOf(parentId))
            root = DBusMenuLayoutItem{parentId, propertiesOf(action), {}};
        return root;
    }
    root.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    if (m_holdLimit.isActive()) {
        // The rows the host shows: texts and gauges as they are now, a gone
        // entry disabled in its place, new ones not yet.
        for (const DBusMenuLayoutItem &shown : std::as_const(m_shown)) {
            QAction *action = actionOf(shown.id);
            DBusMenuLayoutItem row{shown.id, action ? propertiesOf(action) : shown.properties, {}};
            if (!action)
                row.properties.insert(QStringLiteral("enabled"), false);
            root.children << row;
        }
        return root;
    }
    if (m_menu) {
        const QList<QAction *> actions = m_menu->actions();
        for (QAction *action : actions)
            root.children << DBusMenuLayoutItem{idOf(action), propertiesOf(action), {}};
    }
    return root;
}
