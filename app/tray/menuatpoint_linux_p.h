#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <optional>

class MenuPlacement;
class QMenu;
class QWidget;
class SwayAreaQuestion;

// Opens the tray's menu at the point a host gives in a ContextMenu call, for
// hosts that draw no menu of their own (swaybar). The menu is Qt's own popup,
// used like the one of an embedded icon: Escape or a click elsewhere closes
// it, and a second call while it is open closes it too. It opens beside the
// host's bar (MenuPlacement::openBeside), so the point is never on an entry.
//
// Under XWayland a click on a Wayland window never reaches the X server, so
// the popup would stay open: there a transparent window of ours lies under it
// over the whole desktop and takes that click. On Wayland itself (no
// XWayland, or QT_QPA_PLATFORM=wayland) no program can place a window: the
// menu opens where the compositor puts it, and closes when it loses focus.
// A click on the icon can take that focus first (on the pointer's way to
// it), so the host's call for it comes just after the menu closed: that
// call is the click that closed it, and starts nothing.
//
// Under sway the menu waits for sway's answer to where its bars are (asked
// without blocking, SwayAreaQuestion), at most AreaWaitMs; without an answer
// by then it opens as where no bar is known, above or below the point.
class MenuAtPoint final : public QObject
{
    Q_OBJECT
public:
    explicit MenuAtPoint(QObject *parent = nullptr);
    ~MenuAtPoint() override;

    // How long the menu waits for sway's answer before it opens without.
    static constexpr int AreaWaitMs = 300;

    // at: where the host asks, in the display's own pixels. A call while
    // the menu waits for sway's answer only moves the point it opens at.
    void toggle(MenuPlacement *placement, QPoint at);
    // Closes the menu if open, or drops it while it waits to open; true
    // when it was, or when the click this call is for already closed it
    // (see above). A host's click on the icon while the menu is open closes
    // it and starts nothing.
    bool close(MenuPlacement *placement);

private:
    struct Pending {
        QPointer<MenuPlacement> placement;
        QPoint at;
    };

    void open(QRect free);
    void closed();
    // True once for a host's call that comes just after the menu closed
    // through a loss of focus.
    bool takeClosingClick();

    QPointer<QMenu> m_menu;
    // A menu asked for and waiting for sway's answer.
    std::optional<Pending> m_pending;
    SwayAreaQuestion *m_area = nullptr;
    QTimer m_areaWait;
    // Since the menu closed through a loss of focus (Wayland); else invalid.
    QElapsedTimer m_lostFocus;
    QWidget *m_catcher = nullptr;
    // The menu has had the focus since it opened (Wayland).
    bool m_focused = false;
};
