#pragma once

#include "dbustypes_linux_p.h"

#include <QDBusObjectPath>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>

// The program's org.kde.StatusNotifierItem. Its properties and methods are
// what the adaptor generated from org.kde.StatusNotifierItem.xml reads and
// calls; hosts' clicks come out as activated().
class StatusNotifierItem : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ id)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ noName)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ noName)
    Q_PROPERTY(SniPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ noName)
    Q_PROPERTY(SniPixmapList OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ noName)
    Q_PROPERTY(SniPixmapList AttentionIconPixmap READ iconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ noName)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)
public:
    // menuPath: where the item's com.canonical.dbusmenu is exported.
    StatusNotifierItem(const QString &menuPath, QObject *parent);

    void setIcon(const QIcon &icon);
    void setToolTip(const QString &text);
    // "Active" while the icon is to be shown, else "Passive".
    void setActive(bool active);
    // While notice is not empty, an active item is "NeedsAttention" and its
    // tool tip says notice under the title.
    void setAttention(const QString &notice);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const;
    QString status() const;
    int windowId() const { return 0; }
    QString noName() const { return {}; }
    QDBusObjectPath menu() const { return m_menuPath; }
    bool itemIsMenu() const { return false; }
    SniPixmapList iconPixmap() const;
    SniPixmapList noPixmaps() const { return {}; }
    SniToolTip toolTip() const { return SniToolTip{QString(), SniPixmapList(), m_toolTip, m_attention}; }

    // Called by the adaptor for the host.
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString &orientation);
    void ProvideXdgActivationToken(const QString &token);

Q_SIGNALS:
    // A host's click, after the answer went back; at is the host's point on the screen.
    void activated(QSystemTrayIcon::ActivationReason reason, QPoint at);

    // Relayed to the bus by the adaptor.
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewMenu();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    void activate(QSystemTrayIcon::ActivationReason reason, QPoint at);

    QDBusObjectPath m_menuPath;
    QIcon m_icon;
    QString m_toolTip;
    QString m_attention;
    bool m_active = false;
};
