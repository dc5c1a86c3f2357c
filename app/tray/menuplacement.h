#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <QMenu>

#include <optional>

// The one place that opens, moves and sizes the tray menu. Hosts that ask for
// the menu at a point open it here; whoever changes its entries asks fit().
// (Qt itself opens the menu of an embedded icon and of the Windows
// notification area; fit() keeps that one on the screen too.) A menu taller
// than its screen scrolls, in one column, and keys reach every entry.
class MenuPlacement final : public QObject
{
    Q_OBJECT
public:
    explicit MenuPlacement(QMenu *menu, QObject *parent = nullptr);

    QMenu *menu() const { return m_menu; }

    // Opens the menu for a click of a host's at a point on its bar, beside the
    // bar: free is the part of the screen the bars leave free (empty when not
    // known). The menu then covers neither the point nor the bar. With a
    // fixed size the menu keeps its size while it is open: a compositor that
    // places it itself floats a window of fixed size rather than tiling it.
    void openBeside(QPoint at, QRect free, bool fixedSize);
    // The entries changed: an open menu shows them all, whole on its screen,
    // scrolling when they are taller than it.
    void fit();

    // Where a menu of that size goes for a click at a point on a bar, on a
    // screen of which the bars leave free free. The bar is on the side of free
    // where the point is: the menu lies along that edge of free, at the point.
    // With no bar known (free empty, or holding the point) it opens below the
    // point in the upper half of the screen and above it in the lower half.
    // The point is never in the result; the size shrinks only when there is
    // not room for it.
    static QRect besideBar(QSize size, QPoint at, QRect screen, QRect free);

private:
    struct Anchor {
        QPoint at;
        QRect free;
    };

    bool eventFilter(QObject *watched, QEvent *event) override;
    void shown();
    void closed();
    void scrollIfTaller(QSize hint, int room);
    QRect besideBarNow(const Anchor &anchor, QSize size) const;

    QPointer<QMenu> m_menu;
    bool m_fixedSize = false;
    std::optional<Anchor> m_anchor;
    // Qt scrolls the open menu: it was taller than its screen as Qt opened it.
    bool m_scrolling = false;
    // The height the entries wanted when Qt last opened the menu.
    int m_openedHeight = 0;
    // The menu's height is held to its screen while it is open.
    bool m_heightHeld = false;
};
