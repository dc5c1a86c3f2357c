#include "menuplacement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QProxyStyle>
#include <QScreen>

namespace {

// The application's style, with menus that scroll rather than spill into
// columns as wide as the screen: one column, every entry reachable.
class ScrollingMenuStyle final : public QProxyStyle
{
public:
    explicit ScrollingMenuStyle(QObject *owner) : QProxyStyle(QApplication::style()->name()) { setParent(owner); }

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_Menu_Scrollable)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

MenuPlacement::MenuPlacement(QMenu *menu, QObject *parent) : QObject(parent), m_menu(menu)
{
    if (!menu)
        return;
    // Owned by the menu: it lives as long as the menu uses it.
    menu->setStyle(new ScrollingMenuStyle(menu));
    menu->installEventFilter(this);
    connect(menu, &QMenu::aboutToHide, this, &MenuPlacement::closed);
}

bool MenuPlacement::eventFilter(QObject *watched, QEvent *event)
{
    // Only then look at the menu: as it is destroyed it is no QMenu any more.
    if (event->type() != QEvent::Show && event->type() != QEvent::KeyPress)
        return false;
    if (!m_menu || watched != static_cast<QObject *>(m_menu.data()))
        return false;
    if (event->type() == QEvent::Show) {
        shown();
    } else if (event->type() == QEvent::KeyPress) {
        // With nothing highlighted QMenu takes Up to the last entry and Down
        // to the first without scrolling to them; End and Home do scroll.
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) && !m_menu->activeAction()) {
            QKeyEvent instead(QEvent::KeyPress, key->key() == Qt::Key_Up ? Qt::Key_End : Qt::Key_Home,
                              key->modifiers());
            QCoreApplication::sendEvent(m_menu, &instead);
            return true;
        }
    }
    return false;
}

// Qt has just placed the menu as it opens it, and scrolls it when its
// entries are taller than the screen.
void MenuPlacement::shown()
{
    QMenu *menu = m_menu;
    const int wanted = menu->sizeHint().height();
    m_openedHeight = wanted;
    m_scrolling = menu->height() < wanted;
    // QMenu resizes an open menu to all its entries whenever one changes;
    // one that scrolls keeps the height Qt gave it, any other stays within
    // its screen until fit() moves it back whole.
    if (!m_fixedSize && menu->screen()) {
        menu->setMaximumHeight(m_scrolling ? menu->height() : menu->screen()->geometry().height());
        m_heightHeld = true;
    }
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
    if (m_menu && (m_fixedSize || m_heightHeld)) {
        // Its entries may change until it opens again.
        m_menu->setMinimumSize(0, 0);
        m_menu->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    m_fixedSize = false;
    m_heightHeld = false;
    m_scrolling = false;
    m_anchor.reset();
}

// QMenu decides whether to scroll only as it opens a menu: one that has grown
// taller than room while open (opened before its drives came) is opened
// again where it is, once for each such growth, with its grab and its entries.
void MenuPlacement::scrollIfTaller(QSize hint, int room)
{
    QMenu *menu = m_menu;
    if (m_scrolling || hint.height() <= room || hint.height() <= m_openedHeight)
        return;
    m_openedHeight = hint.height();
    if (m_heightHeld)
        menu->setMaximumHeight(QWIDGETSIZE_MAX);
    menu->popup(menu->pos());
    m_scrolling = menu->height() < hint.height();
    if (m_heightHeld && m_scrolling)
        menu->setMaximumHeight(menu->height());
}

// The menu is never empty (its fixed entries are there before the icon
// shows), so it is shown, with its grab, wherever it was opened. It grows as
// entries arrive: QMenu resizes it to its size hint but leaves it where it
// was, so move it back whole. Its size stays the hint's, up to the screen,
// where it scrolls; adjustSize() would cap it at two thirds of the screen.
void MenuPlacement::fit()
{
    QMenu *menu = m_menu;
    if (!menu || !menu->isVisible())
        return;
    const QScreen *screen = menu->screen();
    if (!screen)
        return;
    const QSize hint = menu->sizeHint();
    if (m_anchor) {
        // Still beside the bar, grown from the edge it lies along.
        scrollIfTaller(hint, besideBarNow(*m_anchor, hint).height());
        const QRect geometry = besideBarNow(*m_anchor, hint);
        if (m_fixedSize)
            menu->setFixedSize(geometry.size());
        if (geometry != menu->geometry())
            menu->setGeometry(geometry);
        return;
    }
    scrollIfTaller(hint, screen->availableGeometry().height());
    QSize size = hint;
    // Scrolling, it keeps the height Qt opened it with.
    if (m_scrolling)
        size.setHeight(qMin(hint.height(), menu->height()));
    // Where menus may cover the panel, QMenu lays out for the whole screen.
    QRect area = screen->availableGeometry();
    if (size.width() > area.width() || size.height() > area.height())
        area = screen->geometry();
    size = size.boundedTo(area.size());
    if (m_fixedSize)
        menu->setFixedSize(size);
    QRect geometry(menu->geometry().topLeft(), size);
    geometry.moveRight(qMin(geometry.right(), area.right()));
    geometry.moveBottom(qMin(geometry.bottom(), area.bottom()));
    geometry.moveLeft(qMax(geometry.left(), area.left()));
    geometry.moveTop(qMax(geometry.top(), area.top()));
    if (geometry != menu->geometry())
        menu->setGeometry(geometry);
}
