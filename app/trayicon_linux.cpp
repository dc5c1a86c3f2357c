#include "trayicon.h"

#include "app/statusnotifier.h"

#include <QAction>
#include <QActionEvent>
#include <QBuffer>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString MenuPath = QStringLiteral("/MenuBar");
const QString MenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// Our own connection: the item is told apart by its unique name, and Qt's
// default session connection stays Qt's.
const QString ConnectionName = QStringLiteral("kivvle-tray");
// Bounded: a watcher or server that hangs must not keep an answer pending for long.
constexpr int CallTimeout = 5000;

// One picture of the item: ARGB32 in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray data;
};
using SniPixmapList = QList<SniPixmap>;

struct SniToolTip {
    QString iconName;
    SniPixmapList pixmaps;
    QString title;
    QString text;
};

// One entry of the exported menu with its children (all of one level here).
struct MenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayoutItem> children;
};

struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

} // namespace

Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)
Q_DECLARE_METATYPE(MenuLayoutItem)
Q_DECLARE_METATYPE(MenuItemProperties)

namespace {

QDBusArgument &operator<<(QDBusArgument &argument, const SniPixmap &pixmap)
{
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SniPixmap &pixmap)
{
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.data;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const SniToolTip &tip)
{
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SniToolTip &tip)
{
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const MenuLayoutItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const MenuLayoutItem &child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MenuLayoutItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children << qdbus_cast<MenuLayoutItem>(child.variant());
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const MenuItemProperties &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MenuItemProperties &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmapList>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<MenuLayoutItem>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<MenuItemPropertiesList>();
        return true;
    }();
    Q_UNUSED(registered)
}

// Every size the icon is drawn at, so a host picks the one that fits its panel.
SniPixmapList iconPixmaps(const QIcon &icon)
{
    SniPixmapList pixmaps;
    if (icon.isNull())
        return pixmaps;
    QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        sizes = {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    for (const QSize &size : std::as_const(sizes)) {
        // The size itself, not scaled for the screen: the host scales.
        const QImage image = icon.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap pixmap;
        pixmap.width = image.width();
        pixmap.height = image.height();
        pixmap.data.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<quint32 *>(pixmap.data.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian<quint32>(line[x]);
        }
        pixmaps << pixmap;
    }
    return pixmaps;
}

QDBusMessage propertyError(const QDBusMessage &message, const QString &name)
{
    return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no property %1").arg(name));
}

} // namespace

// The exported objects, the watcher's state and the embedded fallback.
class TrayIcon::Private : public QObject
{
    Q_OBJECT
public:
    explicit Private(TrayIcon *q);
    ~Private() override;

    void update();
    Kind kind() const;
    void iconChanged();
    void toolTipChanged();
    void menuChanged(QMenu *previous);
    void notify(const QString &title, const QString &message, int msecs);

    TrayIcon *q;
    QDBusConnection bus;
    // Set once the first answer about the watcher came: until then nothing is made,
    // so Qt never makes a tray of its own while a host is there.
    bool answered = false;
    // The watcher that lists the item (its unique name), and whether it has a host.
    QString listedBy;
    // The watcher a registration is on its way to: a watcher may list an item twice.
    QString registeringWith;
    bool hostRegistered = false;
    QSystemTrayIcon *embedded = nullptr;
    Kind lastKind = Kind::None;

    // Menu entries' ids for the exported menu; 0 is the root.
    QHash<QAction *, int> ids;
    int nextId = 1;
    uint revision = 1;
    bool layoutUpdatePending = false;

public Q_SLOTS:
    void OnHostRegistered();
    void OnHostUnregistered();
    void OnNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void askWatcher();
    void registerItem(const QString &watcher);
    void forgetWatcher();
    void emitItemSignal(const QString &name, const QVariantList &arguments = {});
    void scheduleLayoutUpdate();
    void reportKind();

    class ItemObject;
    class MenuObject;
    ItemObject *item = nullptr;
    MenuObject *menu = nullptr;

public:
    int idOf(QAction *action);
    QAction *actionOf(int id) const;
    QVariantMap propertiesOf(QAction *action) const;
    MenuLayoutItem layout(int parentId) const;
};

// org.kde.StatusNotifierItem at /StatusNotifierItem.
class TrayIcon::Private::ItemObject : public QDBusVirtualObject
{
public:
    explicit ItemObject(Private *owner) : d(owner) {}

    QVariant property(const QString &name) const
    {
        const QString appName = QCoreApplication::applicationName();
        if (name == u"Category")
            return QStringLiteral("ApplicationStatus");
        if (name == u"Id" || name == u"Title")
            return appName;
        if (name == u"Status")
            return d->q->isVisible() ? QStringLiteral("Active") : QStringLiteral("Passive");
        if (name == u"WindowId")
            return 0;
        if (name == u"IconThemePath" || name == u"IconName" || name == u"OverlayIconName"
            || name == u"AttentionIconName" || name == u"AttentionMovieName")
            return QString();
        if (name == u"Menu")
            return QVariant::fromValue(QDBusObjectPath(MenuPath));
        if (name == u"ItemIsMenu")
            return false;
        if (name == u"IconPixmap")
            return QVariant::fromValue(iconPixmaps(d->q->icon()));
        if (name == u"OverlayIconPixmap" || name == u"AttentionIconPixmap")
            return QVariant::fromValue(SniPixmapList());
        if (name == u"ToolTip")
            return QVariant::fromValue(SniToolTip{QString(), SniPixmapList(), d->q->toolTip(), QString()});
        return {};
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        if (message.interface() == PropertiesInterface) {
            if (member == u"Get" && arguments.size() == 2) {
                const QVariant value = property(arguments.at(1).toString());
                connection.send(value.isValid() ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                                                : propertyError(message, arguments.at(1).toString()));
                return true;
            }
            if (member == u"GetAll") {
                QVariantMap all;
                for (const char *name : {"Category", "Id", "Title", "Status", "WindowId", "IconThemePath", "Menu",
                                         "ItemIsMenu", "IconName", "IconPixmap", "OverlayIconName", "OverlayIconPixmap",
                                         "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip"})
                    all.insert(QLatin1String(name), property(QLatin1String(name)));
                connection.send(message.createReply(all));
                return true;
            }
            return false;
        }
        if (!message.interface().isEmpty() && message.interface() != ItemInterface)
            return false;
        QSystemTrayIcon::ActivationReason reason;
        if (member == u"Activate")
            reason = QSystemTrayIcon::Trigger;
        else if (member == u"SecondaryActivate")
            reason = QSystemTrayIcon::MiddleClick;
        else if (member == u"ContextMenu")
            reason = QSystemTrayIcon::Context;
        else if (member == u"Scroll" || member == u"ProvideXdgActivationToken") {
            connection.send(message.createReply());
            return true;
        } else
            return false;
        connection.send(message.createReply());
        // After the answer, from the event loop: what it starts may take a while.
        TrayIcon *q = d->q;
        QMetaObject::invokeMethod(q, [q, reason] { emit q->activated(reason); }, Qt::QueuedConnection);
        return true;
    }

    QString introspect(const QString &path) const override
    {
        Q_UNUSED(path)
        return QStringLiteral(R"xml(<interface name="org.kde.StatusNotifierItem">
<property access="read" type="s" name="Category"/>
<property access="read" type="s" name="Id"/>
<property access="read" type="s" name="Title"/>
<property access="read" type="s" name="Status"/>
<property access="read" type="i" name="WindowId"/>
<property access="read" type="s" name="IconThemePath"/>
<property access="read" type="o" name="Menu"/>
<property access="read" type="b" name="ItemIsMenu"/>
<property access="read" type="s" name="IconName"/>
<property access="read" type="a(iiay)" name="IconPixmap"/>
<property access="read" type="s" name="OverlayIconName"/>
<property access="read" type="a(iiay)" name="OverlayIconPixmap"/>
<property access="read" type="s" name="AttentionIconName"/>
<property access="read" type="a(iiay)" name="AttentionIconPixmap"/>
<property access="read" type="s" name="AttentionMovieName"/>
<property access="read" type="(sa(iiay)ss)" name="ToolTip"/>
<method name="ContextMenu"><arg direction="in" type="i" name="x"/><arg direction="in" type="i" name="y"/></method>
<method name="Activate"><arg direction="in" type="i" name="x"/><arg direction="in" type="i" name="y"/></method>
<method name="SecondaryActivate"><arg direction="in" type="i" name="x"/><arg direction="in" type="i" name="y"/></method>
<method name="Scroll"><arg direction="in" type="i" name="delta"/><arg direction="in" type="s" name="orientation"/></method>
<method name="ProvideXdgActivationToken"><arg direction="in" type="s" name="token"/></method>
<signal name="NewTitle"/>
<signal name="NewIcon"/>
<signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/>
<signal name="NewMenu"/>
<signal name="NewToolTip"/>
<signal name="NewStatus"><arg type="s" name="status"/></signal>
</interface>
)xml");
    }

private:
    Private *d;
};

// com.canonical.dbusmenu at /MenuBar: the tray menu's entries as they are now.
class TrayIcon::Private::MenuObject : public QDBusVirtualObject
{
public:
    explicit MenuObject(Private *owner) : d(owner) {}

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        if (message.interface() == PropertiesInterface) {
            const QVariantMap all{{QStringLiteral("Version"), uint(3)},
                                  {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
                                  {QStringLiteral("Status"), QStringLiteral("normal")},
                                  {QStringLiteral("IconThemePath"), QStringList()}};
            if (member == u"Get" && arguments.size() == 2) {
                const QString name = arguments.at(1).toString();
                connection.send(all.contains(name)
                                    ? message.createReply(QVariant::fromValue(QDBusVariant(all.value(name))))
                                    : propertyError(message, name));
                return true;
            }
            if (member == u"GetAll") {
                connection.send(message.createReply(all));
                return true;
            }
            return false;
        }
        if (!message.interface().isEmpty() && message.interface() != MenuInterface)
            return false;

        if (member == u"GetLayout" && arguments.size() == 3) {
            connection.send(message.createReply({d->revision, QVariant::fromValue(d->layout(arguments.at(0).toInt()))}));
        } else if (member == u"GetGroupProperties" && arguments.size() == 2) {
            MenuItemPropertiesList list;
            const QList<int> wanted = qdbus_cast<QList<int>>(arguments.at(0));
            for (const int id : wanted) {
                if (QAction *action = d->actionOf(id))
                    list << MenuItemProperties{id, d->propertiesOf(action)};
            }
            connection.send(message.createReply(QVariant::fromValue(list)));
        } else if (member == u"GetProperty" && arguments.size() == 2) {
            QAction *action = d->actionOf(arguments.at(0).toInt());
            const QVariant value = action ? d->propertiesOf(action).value(arguments.at(1).toString()) : QVariant();
            connection.send(value.isValid() ? message.createReply(QVariant::fromValue(QDBusVariant(value)))
                                            : propertyError(message, arguments.at(1).toString()));
        } else if (member == u"Event" && arguments.size() == 4) {
            event(arguments.at(0).toInt(), arguments.at(1).toString());
            connection.send(message.createReply());
        } else if (member == u"EventGroup" && arguments.size() == 1) {
            QList<int> unknown;
            const QDBusArgument events = arguments.at(0).value<QDBusArgument>();
            events.beginArray();
            while (!events.atEnd()) {
                int id = 0;
                QString eventId;
                QDBusVariant data;
                uint timestamp = 0;
                events.beginStructure();
                events >> id >> eventId >> data >> timestamp;
                events.endStructure();
                if (!event(id, eventId))
                    unknown << id;
            }
            events.endArray();
            connection.send(message.createReply(QVariant::fromValue(unknown)));
        } else if (member == u"AboutToShow" && arguments.size() == 1) {
            // The entries are always current: nothing to update first.
            connection.send(message.createReply(false));
        } else if (member == u"AboutToShowGroup" && arguments.size() == 1) {
            connection.send(message.createReply({QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<int>())}));
        } else {
            return false;
        }
        return true;
    }

    QString introspect(const QString &path) const override
    {
        Q_UNUSED(path)
        return QStringLiteral(R"xml(<interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/><arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps" direction="out"/><arg type="a(ias)" name="removedProps" direction="out"/></signal>
<signal name="LayoutUpdated"><arg type="u" name="revision" direction="out"/><arg type="i" name="parent" direction="out"/></signal>
<signal name="ItemActivationRequested"><arg type="i" name="id" direction="out"/><arg type="u" name="timestamp" direction="out"/></signal>
</interface>
)xml");
    }

private:
    // A choice triggers the entry as a click in the program's own menu would.
    bool event(int id, const QString &eventId)
    {
        QAction *action = d->actionOf(id);
        if (!action)
            return false;
        if (eventId == u"clicked" && action->isEnabled() && !action->isSeparator())
            QTimer::singleShot(0, action, &QAction::trigger);
        return true;
    }

    Private *d;
};

TrayIcon::Private::Private(TrayIcon *owner)
    : q(owner), bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, ConnectionName))
{
    registerTypes();
    if (!bus.isConnected())
        return;
    item = new ItemObject(this);
    menu = new MenuObject(this);
    bus.registerVirtualObject(ItemPath, item, QDBusConnection::SingleNode);
    bus.registerVirtualObject(MenuPath, menu, QDBusConnection::SingleNode);

    // A watcher that starts, ends or restarts; a host that comes or goes.
    auto *watcher = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &) {
                forgetWatcher();
                askWatcher();
            });
    bus.connect(WatcherService, WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(OnHostRegistered()));
    bus.connect(WatcherService, WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostUnregistered"), this,
                SLOT(OnHostUnregistered()));
    // Not every watcher announces a host that registers (kded5 started beside
    // Plasma's tray was seen not to), but every host takes a name of its own.
    bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                SLOT(OnNameOwnerChanged(QString,QString,QString)));
    askWatcher();
}

TrayIcon::Private::~Private()
{
    if (bus.isConnected()) {
        bus.unregisterObject(ItemPath);
        bus.unregisterObject(MenuPath);
    }
    delete item;
    delete menu;
    // Closing the connection takes the item off every watcher and host at once.
    QDBusConnection::disconnectFromBus(ConnectionName);
}

void TrayIcon::Private::OnHostRegistered()
{
    if (listedBy.isEmpty() || !hostRegistered)
        askWatcher();
}

void TrayIcon::Private::OnNameOwnerChanged(const QString &name, const QString &, const QString &newOwner)
{
    if (newOwner.isEmpty() || !name.contains(QLatin1String(".StatusNotifierHost")))
        return;
    // A host takes its name first and registers with the watcher right after.
    askWatcher();
    for (const int ms : {1000, 3000})
        QTimer::singleShot(ms, this, [this] {
            if (listedBy.isEmpty() || !hostRegistered)
                askWatcher();
        });
}

void TrayIcon::Private::OnHostUnregistered()
{
    // Another host may still be registered.
    askWatcher();
}

void TrayIcon::Private::forgetWatcher()
{
    listedBy.clear();
    registeringWith.clear();
    hostRegistered = false;
    update();
}

void TrayIcon::Private::askWatcher()
{
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath, PropertiesInterface,
                                                      QStringLiteral("Get"));
    get << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto *call = new QDBusPendingCallWatcher(bus.asyncCall(get, CallTimeout), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        answered = true;
        hostRegistered = reply.isValid() && reply.value().variant().toBool();
        // The watcher's unique name: a restarted one must list the item anew.
        const QString watcher = reply.isValid() ? reply.reply().service() : QString();
        if (hostRegistered && watcher != listedBy && watcher != registeringWith)
            registerItem(watcher);
        update();
    });
}

void TrayIcon::Private::registerItem(const QString &watcher)
{
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    // The unique name: the watcher drops the item when it leaves the bus.
    call << bus.baseService();
    registeringWith = watcher;
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(call, CallTimeout), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, watcher](QDBusPendingCallWatcher *pending) {
        pending->deleteLater();
        if (registeringWith == watcher)
            registeringWith.clear();
        if (!pending->isError() && pending->reply().service() == watcher) {
            listedBy = watcher;
            update();
        }
    });
}

TrayIcon::Kind TrayIcon::Private::kind() const
{
    if (!q->isVisible())
        return Kind::None;
    if (!listedBy.isEmpty() && hostRegistered)
        return Kind::StatusNotifierItem;
    if (embedded && embedded->isVisible() && !embedded->geometry().isEmpty())
        return Kind::Embedded;
    return Kind::None;
}

void TrayIcon::Private::update()
{
    // Only X11 can embed; the first icon Qt makes also fixes its own choice of
    // tray for good, so it is made only once it is known that no host is there.
    // While a host is there but the item is still on its way to the watcher,
    // Qt would make an item of its own: no embedded icon then either.
    const bool wantEmbedded = q->isVisible() && !hostRegistered
                              && (answered || !bus.isConnected()) && QGuiApplication::platformName() == u"xcb";
    if (wantEmbedded && !embedded) {
        embedded = new QSystemTrayIcon(this);
        embedded->setIcon(q->icon());
        embedded->setToolTip(q->toolTip());
        embedded->setContextMenu(q->contextMenu());
        connect(embedded, &QSystemTrayIcon::activated, q, &TrayIcon::activated);
    }
    if (embedded && embedded->isVisible() != wantEmbedded)
        embedded->setVisible(wantEmbedded);
    reportKind();
}

void TrayIcon::Private::reportKind()
{
    const Kind now = kind();
    if (now != lastKind) {
        lastKind = now;
        emit q->kindChanged(now);
    }
}

void TrayIcon::Private::emitItemSignal(const QString &name, const QVariantList &arguments)
{
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(ItemPath, ItemInterface, name);
    signal.setArguments(arguments);
    bus.send(signal);
}

void TrayIcon::Private::iconChanged()
{
    if (embedded)
        embedded->setIcon(q->icon());
    emitItemSignal(QStringLiteral("NewIcon"));
}

void TrayIcon::Private::toolTipChanged()
{
    if (embedded)
        embedded->setToolTip(q->toolTip());
    emitItemSignal(QStringLiteral("NewToolTip"));
}

void TrayIcon::Private::menuChanged(QMenu *previous)
{
    if (previous)
        previous->removeEventFilter(this);
    ids.clear();
    if (q->contextMenu())
        q->contextMenu()->installEventFilter(this);
    if (embedded)
        embedded->setContextMenu(q->contextMenu());
    scheduleLayoutUpdate();
}

bool TrayIcon::Private::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == q->contextMenu()) {
        switch (event->type()) {
        case QEvent::ActionRemoved:
            ids.remove(static_cast<QActionEvent *>(event)->action());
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

// One update for all the changes of a refresh: hosts fetch the whole layout again.
void TrayIcon::Private::scheduleLayoutUpdate()
{
    if (layoutUpdatePending || !bus.isConnected())
        return;
    layoutUpdatePending = true;
    QTimer::singleShot(0, this, [this] {
        layoutUpdatePending = false;
        ++revision;
        QDBusMessage signal = QDBusMessage::createSignal(MenuPath, MenuInterface, QStringLiteral("LayoutUpdated"));
        signal << revision << 0;
        bus.send(signal);
    });
}

int TrayIcon::Private::idOf(QAction *action)
{
    auto it = ids.find(action);
    if (it == ids.end())
        it = ids.insert(action, nextId++);
    return *it;
}

QAction *TrayIcon::Private::actionOf(int id) const
{
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        if (*it == id && q->contextMenu() && q->contextMenu()->actions().contains(it.key()))
            return it.key();
    }
    return nullptr;
}

QVariantMap TrayIcon::Private::propertiesOf(QAction *action) const
{
    QVariantMap properties;
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        properties.insert(QStringLiteral("label"), StatusNotifierMenuText(action->text()));
        if (!action->icon().isNull()) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            action->icon().pixmap(QSize(16, 16), 1.0).save(&buffer, "PNG");
            properties.insert(QStringLiteral("icon-data"), png);
        }
    }
    if (!action->isEnabled())
        properties.insert(QStringLiteral("enabled"), false);
    if (!action->isVisible())
        properties.insert(QStringLiteral("visible"), false);
    return properties;
}

MenuLayoutItem TrayIcon::Private::layout(int parentId) const
{
    auto *self = const_cast<Private *>(this);
    MenuLayoutItem root;
    if (parentId != 0) {
        // The menu is flat: an entry has no children.
        if (QAction *action = actionOf(parentId))
            root = MenuLayoutItem{parentId, propertiesOf(action), {}};
        return root;
    }
    root.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    if (q->contextMenu()) {
        const QList<QAction *> actions = q->contextMenu()->actions();
        for (QAction *action : actions)
            root.children << MenuLayoutItem{self->idOf(action), propertiesOf(action), {}};
    }
    return root;
}

void TrayIcon::Private::notify(const QString &title, const QString &message, int msecs)
{
    if (!bus.isConnected())
        return;
    // The body is plain text: escaped for a server that would read it as markup.
    const QDBusMessage capabilities = QDBusMessage::createMethodCall(
        NotificationsService, NotificationsPath, NotificationsService, QStringLiteral("GetCapabilities"));
    auto *call = new QDBusPendingCallWatcher(bus.asyncCall(capabilities, CallTimeout), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, title, message, msecs](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError())
            return;   // no notification server
        QDBusMessage notify = QDBusMessage::createMethodCall(NotificationsService, NotificationsPath,
                                                             NotificationsService, QStringLiteral("Notify"));
        // The same fields as Qt's tray sends for a warning balloon; urgency 1 is "normal".
        const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
        notify << QCoreApplication::applicationName() << uint(0) << QStringLiteral("dialog-warning") << title
               << NotificationBody(message, reply.value().contains(QStringLiteral("body-markup"))) << QStringList()
               << hints << qint32(msecs);
        bus.send(notify);
    });
}

TrayIcon::TrayIcon(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setIcon(const QIcon &icon)
{
    // Every refreshing pass sets the image; only a new one goes to the tray.
    if (icon.cacheKey() == m_icon.cacheKey())
        return;
    m_icon = icon;
    d->iconChanged();
}

void TrayIcon::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    d->toolTipChanged();
}

void TrayIcon::setContextMenu(QMenu *menu)
{
    QMenu *previous = m_menu;
    m_menu = menu;
    d->menuChanged(previous);
}

void TrayIcon::setVisible(bool visible)
{
    if (m_visible == visible)
        return;
    m_visible = visible;
    d->update();
}

QRect TrayIcon::geometry() const
{
    return d->embedded && d->embedded->isVisible() ? d->embedded->geometry() : QRect();
}

TrayIcon::Kind TrayIcon::kind() const
{
    return d->kind();
}

void TrayIcon::showMessage(const QString &title, const QString &message, int msecs)
{
    // Where the program draws the icon, it draws the balloon beside it too.
    if (d->kind() == Kind::Embedded)
        d->embedded->showMessage(title, message, QSystemTrayIcon::Warning, msecs);
    else
        d->notify(title, message, msecs);
}

#include "trayicon_linux.moc"
