#include "menuplacement.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

MenuPlacement::MenuPlacement(QMenu *menu, QObject *parent) : QObject(parent), m_menu(menu)
{
    if (menu)
        connect(menu, &QMenu::aboutToHide, this, &MenuPlacement::closed);
}

void MenuPlacement::openBeside(QPoint at, QRect free, bool fixedSize)
{
    if (!m_menu)
        return;
    m_fixedSize = fixedSize;
    m_menu->ensurePolished();
    const Anchor anchor{at, free};
    const QRect geometry = besideBarNow(anchor, m_menu->sizeHint());
    if (fixedSize)
        m_menu->setFixedSize(geometry.size());
    // Whole on the screen, so QMenu leaves it where it is put.
    m_menu->popup(geometry.topLeft());
    m_anchor = anchor;
    if (m_menu->geometry() != geometry)
        m_menu->setGeometry(geometry);
}

QRect MenuPlacement::besideBarNow(const Anchor &anchor, QSize size) const
{
    const QScreen *screen = QGuiApplication::screenAt(anchor.at);
    if (!screen)
        screen = m_menu && m_menu->screen() ? m_menu->screen() : QGuiApplication::primaryScreen();
    return besideBar(size, anchor.at, screen ? screen->geometry() : QRect(), anchor.free);
}

QRect MenuPlacement::besideBar(QSize size, QPoint at, QRect screen, QRect free)
{
    if (!screen.isValid())
        screen = QRect(at, size);
    free = free.intersected(screen);
    const bool barKnown = free.isValid() && !free.contains(at);
    // Along the bar, starting at the point, and back whole into the free
    // part (or the screen) where it would run off.
    const auto along = [](int start, int length, int low, int high) {
        return qMax(low, qMin(start, high - length + 1));
    };
    QRect geometry;
    if (barKnown && (at.y() < free.top() || at.y() > free.bottom())) {
        const int height = qMin(size.height(), free.height());
        const int top = at.y() < free.top() ? free.top() : free.bottom() - height + 1;
        const int width = qMin(size.width(), free.width());
        geometry = QRect(along(at.x(), width, free.left(), free.right()), top, width, height);
    } else if (barKnown) {
        const int width = qMin(size.width(), free.width());
        const int left = at.x() < free.left() ? free.left() : free.right() - width + 1;
        const int height = qMin(size.height(), free.height());
        geometry = QRect(left, along(at.y(), height, free.top(), free.bottom()), width, height);
    } else {
        // Above or below the point, whichever half of the screen has more room.
        const bool below = at.y() < screen.center().y();
        const int room = below ? screen.bottom() - at.y() : at.y() - screen.top();
        const int height = qMax(1, qMin(size.height(), room));
        const int top = below ? at.y() + 1 : at.y() - height;
        const int width = qMin(size.width(), screen.width());
        geometry = QRect(along(at.x(), width, screen.left(), screen.right()), top, width, height);
    }
    return geometry;
}

void MenuPlacement::closed()
{
    if (m_menu && m_fixedSize) {
        // Its entries may change until it opens again.
        m_menu->setMinimumSize(0, 0);
        m_menu->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    m_fixedSize = false;
    m_anchor.reset();
}

// The menu is never empty (its fixed entries are there before the icon
// shows), so it is shown, with its grab, wherever it was opened, and is
// never opened again. It grows as entries arrive: QMenu resizes it to its
// size hint, in columns no taller than the screen, but leaves it where it
// was, so move it back whole. Its size stays the hint's; adjustSize() would
// cap it at two thirds of the screen and cut the last entries off.
void MenuPlacement::fit()
{
    QMenu *menu = m_menu;
    if (!menu || !menu->isVisible())
        return;
    const QScreen *screen = menu->screen();
    if (!screen)
        return;
    if (m_anchor) {
        // Still beside the bar, grown from the edge it lies along.
        const QRect geometry = besideBarNow(*m_anchor, menu->sizeHint());
        if (m_fixedSize)
            menu->setFixedSize(geometry.size());
        if (geometry != menu->geometry())
            menu->setGeometry(geometry);
        return;
    }
    if (m_fixedSize)
        menu->setFixedSize(menu->sizeHint());
    const QSize size = menu->sizeHint();
    // Where menus may cover the panel, QMenu lays out for the whole screen.
    QRect area = screen->availableGeometry();
    if (size.width() > area.width() || size.height() > area.height())
        area = screen->geometry();
    QRect geometry(menu->geometry().topLeft(), size.boundedTo(area.size()));
    geometry.moveRight(qMin(geometry.right(), area.right()));
    geometry.moveBottom(qMin(geometry.bottom(), area.bottom()));
    geometry.moveLeft(qMax(geometry.left(), area.left()));
    geometry.moveTop(qMax(geometry.top(), area.top()));
    if (geometry != menu->geometry())
        menu->setGeometry(geometry);
}
