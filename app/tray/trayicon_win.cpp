#include "trayicon.h"

#include "menuplacement.h"

#include <QMenu>

// The notification area is always there; Qt adds the icon again when the
// taskbar is created anew.
class TrayIcon::Private
{
public:
    explicit Private(TrayIcon *q) : icon(q) {}
    QSystemTrayIcon icon;
};

TrayIcon::TrayIcon(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    connect(&d->icon, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
    connect(&d->icon, &QSystemTrayIcon::messageClicked, this, [this] { emit messageClicked(m_balloonSubject); });
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setIcon(const QIcon &icon)
{
    // Every refreshing pass sets the image; only a new one goes to the tray.
    if (icon.cacheKey() == m_icon.cacheKey())
        return;
    m_icon = icon;
    d->icon.setIcon(icon);
}

void TrayIcon::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    d->icon.setToolTip(toolTip);
}

// The notification area has no state of its own to show it in; the tool tip
// stays the program's name.
void TrayIcon::setAttention(const QString &notice)
{
    m_attention = notice;
}

void TrayIcon::setContextMenu(QMenu *menu)
{
    m_menu = menu;
    delete m_placement;
    m_placement = menu ? new MenuPlacement(menu, this) : nullptr;
    d->icon.setContextMenu(menu);
}

void TrayIcon::setVisible(bool visible)
{
    m_visible = visible;
    d->icon.setVisible(visible);
}

QRect TrayIcon::geometry() const
{
    return d->icon.geometry();
}

TrayIcon::Kind TrayIcon::kind() const
{
    return m_visible ? Kind::Embedded : Kind::None;
}

void TrayIcon::showMessage(const QString &subject, const QString &title, const QString &message, int msecs)
{
    m_balloonSubject = subject;
    d->icon.showMessage(title, message, QSystemTrayIcon::Warning, msecs);
}

// A balloon leaves by itself, and Windows keeps none in a list of its own.
void TrayIcon::withdrawMessage(const QString &)
{
}
