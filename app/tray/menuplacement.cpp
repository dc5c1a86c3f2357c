#include "menuplacement.h"

#include <QMenu>
#include <QScreen>
#include <QWindow>

MenuPlacement::MenuPlacement(QMenu *menu, QObject *parent) : QObject(parent), m_menu(menu)
{
    if (menu) {
        connect(menu, &QMenu::aboutToHide, this, &MenuPlacement::closed);
        // The next time the user opens it, it may be empty again.
        connect(menu, &QMenu::aboutToShow, this, [this] { m_reopened = false; });
    }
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

// A menu opened in the first seconds is opened while still empty, and a
// window of no size is never shown: it appears with the first entries, where
// it was opened, and without the grab of pointer and keyboard that lets a menu
// close on a click elsewhere. Open it again there, once: QMenu then places it
// as any menu. Opening it again before the X server has shown it would drop
// and retake the grab each time, and the focus, lost meanwhile, makes Qt close
// every popup. A menu already shown grows as entries arrive: QMenu resizes it
// to its size hint, in columns no taller than the screen, but leaves it where
// it was, so move it back whole. Its size stays the hint's; adjustSize() would
// cap it at two thirds of the screen and cut the last entries off.
void MenuPlacement::fit()
{
    QMenu *menu = m_menu;
    if (!menu || !menu->isVisible())
        return;
    if (!m_reopened && (!menu->windowHandle() || !menu->windowHandle()->isExposed())) {
        const QPoint openedAt = menu->pos();
        const bool fixedSize = m_fixedSize;
        menu->hide();
        open(openedAt, fixedSize);
        m_reopened = true;
        return;
    }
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
