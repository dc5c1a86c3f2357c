#include "menuplacement.h"

#include <QMenu>
#include <QScreen>

MenuPlacement::MenuPlacement(QMenu *menu, QObject *parent) : QObject(parent), m_menu(menu)
{
    if (menu)
        connect(menu, &QMenu::aboutToHide, this, &MenuPlacement::closed);
}

void MenuPlacement::open(QPoint at, bool fixedSize)
{
    if (!m_menu)
        return;
    m_fixedSize = fixedSize;
    if (fixedSize) {
        m_menu->ensurePolished();
        m_menu->setFixedSize(m_menu->sizeHint());
    }
    m_menu->popup(at);
}

void MenuPlacement::closed()
{
    if (m_menu && m_fixedSize) {
        // Its entries may change until it opens again.
        m_menu->setMinimumSize(0, 0);
        m_menu->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    m_fixedSize = false;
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
