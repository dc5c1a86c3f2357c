#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <QMenu>

// The one place that opens, moves and sizes the tray menu. Hosts that ask for
// the menu at a point open it here; whoever changes its entries asks fit().
// (Qt itself opens the menu of an embedded icon and of the Windows
// notification area; fit() keeps that one on the screen too.)
class MenuPlacement final : public QObject
{
    Q_OBJECT
public:
    explicit MenuPlacement(QMenu *menu, QObject *parent = nullptr);

    QMenu *menu() const { return m_menu; }

    // Opens the menu at a point in Qt's coordinates. With a fixed size the
    // menu keeps its size while it is open: a compositor that places it itself
    // floats a window of fixed size rather than tiling it.
    void open(QPoint at, bool fixedSize);
    // The entries changed: an open menu shows them all, whole on its screen.
    void fit();

private:
    void closed();

    QPointer<QMenu> m_menu;
    bool m_fixedSize = false;
};
