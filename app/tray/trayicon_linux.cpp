#include "trayicon.h"

#include "menuplacement.h"

#include "dbusmenuexporter_linux_p.h"
#include "menuatpoint_linux_p.h"
#include "notifications_linux_p.h"
#include "statusnotifieritem_linux_p.h"
#include "statusnotifierwatcher_linux_p.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace {

const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString MenuPath = QStringLiteral("/MenuBar");
// Our own connection: the item is told apart by its unique name, and Qt's
// default session connection stays Qt's.
const QString ConnectionName = QStringLiteral("kivvle-tray");

} // namespace

// Chooses between the StatusNotifierItem and Qt's embedded icon.
class TrayIcon::Private : public QObject
{
public:
    explicit Private(TrayIcon *owner);
    ~Private() override;

    void update();
    Kind kind() const;

    TrayIcon *q;
    QDBusConnection bus;
    // Null without a session bus.
    StatusNotifierItem *item = nullptr;
    DBusMenuExporter *menu = nullptr;
    StatusNotifierWatcherClient *watcher = nullptr;
    DesktopNotifications *notifications = nullptr;
    MenuAtPoint *menuAtPoint = nullptr;
    QSystemTrayIcon *embedded = nullptr;
};

TrayIcon::Private::Private(TrayIcon *owner)
    : q(owner), bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, ConnectionName))
{
    if (!bus.isConnected())
        return;
    item = new StatusNotifierItem(MenuPath, this);
    menu = new DBusMenuExporter(this);
    bus.registerObject(ItemPath, item, QDBusConnection::ExportAdaptors);
    bus.registerObject(MenuPath, menu, QDBusConnection::ExportAdaptors);
    menuAtPoint = new MenuAtPoint(this);
    connect(item, &StatusNotifierItem::activated, q, [this](QSystemTrayIcon::ActivationReason reason, QPoint at) {
        // Hosts that draw the exported menu themselves never ask for this.
        if (reason == QSystemTrayIcon::Context)
            menuAtPoint->toggle(q->menuPlacement(), at);
        // A click on the icon while the program's own menu is open (swaybar
        // calls Activate for it) is the user closing the menu.
        else if (menuAtPoint->close(q->menuPlacement()))
            return;
        emit q->activated(reason);
    });
    notifications = new DesktopNotifications(bus, this);
    connect(notifications, &DesktopNotifications::activated, q, &TrayIcon::messageClicked);
    watcher = new StatusNotifierWatcherClient(bus, this);
    connect(watcher, &StatusNotifierWatcherClient::changed, this, &Private::update);
}

TrayIcon::Private::~Private()
{
    if (bus.isConnected()) {
        bus.unregisterObject(ItemPath);
        bus.unregisterObject(MenuPath);
    }
    delete watcher;
    delete notifications;
    delete item;
    delete menu;
    // Closing the connection takes the item off every watcher and host at once.
    QDBusConnection::disconnectFromBus(ConnectionName);
}

TrayIcon::Kind TrayIcon::Private::kind() const
{
    if (!q->isVisible())
        return Kind::None;
    if (watcher && watcher->showsItem())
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
    const bool wantEmbedded = q->isVisible() && !(watcher && watcher->hostRegistered())
                              && (!watcher || watcher->answered()) && QGuiApplication::platformName() == u"xcb";
    if (wantEmbedded && !embedded) {
        embedded = new QSystemTrayIcon(this);
        embedded->setIcon(q->icon());
        embedded->setToolTip(q->toolTip());
        embedded->setContextMenu(q->contextMenu());
        connect(embedded, &QSystemTrayIcon::activated, q, &TrayIcon::activated);
        connect(embedded, &QSystemTrayIcon::messageClicked, q, [this] { emit q->messageClicked(q->m_balloonSubject); });
    }
    if (embedded && embedded->isVisible() != wantEmbedded)
        embedded->setVisible(wantEmbedded);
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
    if (d->embedded)
        d->embedded->setIcon(icon);
    if (d->item)
        d->item->setIcon(icon);
}

void TrayIcon::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    if (d->embedded)
        d->embedded->setToolTip(toolTip);
    if (d->item)
        d->item->setToolTip(toolTip);
}

void TrayIcon::setAttention(const QString &notice)
{
    m_attention = notice;
    if (d->item)
        d->item->setAttention(notice);
}

void TrayIcon::setContextMenu(QMenu *menu)
{
    m_menu = menu;
    delete m_placement;
    m_placement = menu ? new MenuPlacement(menu, this) : nullptr;
    if (d->embedded)
        d->embedded->setContextMenu(menu);
    if (d->menu)
        d->menu->setMenu(menu);
}

void TrayIcon::setVisible(bool visible)
{
    if (m_visible == visible)
        return;
    m_visible = visible;
    if (d->item)
        d->item->setActive(visible);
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

void TrayIcon::showMessage(const QString &subject, const QString &title, const QString &message, int msecs)
{
    // Where the program draws the icon, it draws the balloon beside it too.
    if (d->kind() == Kind::Embedded) {
        m_balloonSubject = subject;
        d->embedded->showMessage(title, message, QSystemTrayIcon::Warning, msecs);
    } else if (d->notifications) {
        d->notifications->show(subject, title, message, msecs);
    }
}

void TrayIcon::withdrawMessage(const QString &subject)
{
    if (d->notifications)
        d->notifications->withdraw(subject);
}
