#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class MenuPlacement;
class QMenu;

// The program's icon in whatever tray the desktop has, for the whole session.
//
// Windows: Qt's tray icon. Linux: a StatusNotifierItem of the program's own,
// with its menu exported over com.canonical.dbusmenu, whenever a
// StatusNotifierWatcher with a registered host is on the session bus (KDE
// Plasma, GNOME with the AppIndicator extension, every Wayland desktop);
// otherwise, on X11, Qt's embedded (XEmbed) icon, which docks when a tray
// appears. It follows trays that come late, go or restart, driven by the
// bus's signals and the X tray selection.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    enum class Kind {
        None,               // no tray shows the icon now
        Embedded,           // docked in an X11 tray, or in the Windows notification area
        StatusNotifierItem, // registered with a watcher that has a host
    };
    Q_ENUM(Kind)

    explicit TrayIcon(QObject *parent = nullptr);
    ~TrayIcon() override;
    TrayIcon(const TrayIcon &) = delete;
    TrayIcon &operator=(const TrayIcon &) = delete;

    void setIcon(const QIcon &icon);
    QIcon icon() const { return m_icon; }
    void setToolTip(const QString &toolTip);
    QString toolTip() const { return m_toolTip; }
    // Something the user should know of ("Low on space: ..."), empty for
    // nothing. A StatusNotifierItem then asks for attention (hosts may mark
    // the icon) and its tool tip says it under the title; the embedded icon
    // and Windows' keep the tool tip as it is.
    void setAttention(const QString &notice);
    QString attention() const { return m_attention; }
    // Not owned.
    void setContextMenu(QMenu *menu);
    QMenu *contextMenu() const { return m_menu; }
    // Opens, moves and sizes the context menu; null without one.
    MenuPlacement *menuPlacement() const { return m_placement; }
    void setVisible(bool visible);
    bool isVisible() const { return m_visible; }

    // Where the embedded icon is on the screen; empty for any other kind.
    QRect geometry() const;
    // What shows the icon now, from what was actually made and registered.
    Kind kind() const;

    // A warning to the user: the tray's balloon where the program draws the
    // icon, else a desktop notification (org.freedesktop.Notifications), also
    // while no tray is there at all. subject: what it is about, handed back by
    // messageClicked().
    void showMessage(const QString &subject, const QString &title, const QString &message, int msecs);
    // What the messages about subject warned of has passed: its desktop
    // notifications still out are closed. A balloon goes by itself.
    void withdrawMessage(const QString &subject);

Q_SIGNALS:
    void activated(QSystemTrayIcon::ActivationReason reason);
    // The user clicked the balloon (it is about the last balloon's subject),
    // or a desktop notification or its action.
    void messageClicked(const QString &subject);

private:
    class Private;
    friend class Private;

    QIcon m_icon;
    QString m_toolTip;
    QString m_attention;
    QMenu *m_menu = nullptr;
    MenuPlacement *m_placement = nullptr;
    bool m_visible = false;
    // What the balloon shown last is about: the tray says only that it was clicked.
    QString m_balloonSubject;
    std::unique_ptr<Private> d;
};
