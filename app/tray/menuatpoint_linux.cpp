#include "menuatpoint_linux_p.h"

#include "menuplacement.h"
#include "swayipc_linux.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWidget>

namespace {

// How soon after the menu closed through a loss of focus a host's click on
// the icon is taken for the click that took the focus (sway's focus follows
// the mouse: the pointer on its way from the menu to the bar gives the focus
// to a window it crosses). Measured in headless sway 1.7 with swaybar, for a
// quick move and click: its ContextMenu or Activate for that click reaches
// the program 15-20 ms after the menu closed. A separate click comes after
// the user has seen the menu close, which takes a person a quarter of a
// second before a press even starts; half a second leaves the same click
// room on a loaded machine and still passes a click meant as a new one.
constexpr int ClosingClickMs = 500;

// A host speaks in the display's pixels; Qt places windows in its own,
// which differ when the program runs scaled (QT_SCALE_FACTOR).
QPoint fromDisplayPixels(QPoint at)
{
    const auto screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        // Qt keeps a screen's top-left corner in display pixels.
        const QRect geometry = screen->geometry();
        const qreal ratio = screen->devicePixelRatio();
        const QRect displayed(geometry.topLeft(), geometry.size() * ratio);
        if (displayed.contains(at))
            return geometry.topLeft() + (at - geometry.topLeft()) / ratio;
    }
    return at;
}

// The same for an area.
QRect fromDisplayPixels(QRect area)
{
    if (area.isEmpty())
        return area;
    return QRect(fromDisplayPixels(area.topLeft()), fromDisplayPixels(area.bottomRight()));
}

bool underXWayland()
{
    return QGuiApplication::platformName() == u"xcb" && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool nativeWayland()
{
    return QGuiApplication::platformName().startsWith(u"wayland");
}

} // namespace

MenuAtPoint::MenuAtPoint(QObject *parent) : QObject(parent), m_area(new SwayAreaQuestion(this))
{
    connect(m_area, &SwayAreaQuestion::answered, this, [this](const std::optional<SwayIpc::Area> &area) {
        m_areaWait.stop();
        // A point moved meanwhile to another output has bars sway was not
        // asked about.
        const bool asked = area && m_pending && area->output.contains(m_pending->at);
        open(asked ? area->free : QRect());
    });
    m_areaWait.setSingleShot(true);
    m_areaWait.setInterval(AreaWaitMs);
    connect(&m_areaWait, &QTimer::timeout, this, [this] {
        m_area->cancel();
        open({});
    });
    // On Wayland itself the menu is a window of its own: a click elsewhere
    // takes the focus from it, and then it closes.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (!m_menu || !m_menu->isVisible() || !nativeWayland())
            return;
        if (state == Qt::ApplicationActive)
            m_focused = true;
        else if (m_focused)
            m_menu->close();
    });
}

MenuAtPoint::~MenuAtPoint()
{
    delete m_catcher;
}

void MenuAtPoint::toggle(MenuPlacement *placement, QPoint at)
{
    QMenu *menu = placement ? placement->menu() : nullptr;
    if (!menu)
        return;
    if (m_pending) {
        // The same menu, asked for again before it could show.
        *m_pending = Pending{placement, at};
        return;
    }
    if (menu->isVisible()) {
        menu->close();
        m_lostFocus.invalidate();
        return;
    }
    if (takeClosingClick())
        return;
    m_pending = Pending{placement, at};
    // Beside the bar, never under the point: a second click there is the
    // user's way to close the menu, and must not land on an entry. Only sway
    // says where its bars are; elsewhere the point alone decides.
    if (underXWayland() && m_area->ask(at)) {
        m_areaWait.start();
        return;
    }
    open({});
}

void MenuAtPoint::open(QRect free)
{
    if (!m_pending)
        return;
    const Pending pending = *m_pending;
    m_pending.reset();
    QMenu *menu = pending.placement ? pending.placement->menu() : nullptr;
    if (!menu || menu->isVisible())
        return;
    if (m_menu != menu) {
        if (m_menu)
            disconnect(m_menu, nullptr, this, nullptr);
        m_menu = menu;
        connect(menu, &QMenu::aboutToHide, this, &MenuAtPoint::closed);
    }
    if (underXWayland()) {
        if (!m_catcher) {
            // Bypassing the window manager, as the popup does, so that it is
            // placed where asked and stacks just under the popup.
            m_catcher = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint
                                                 | Qt::WindowDoesNotAcceptFocus);
            m_catcher->setAttribute(Qt::WA_TranslucentBackground);
            m_catcher->setAttribute(Qt::WA_NoSystemBackground);
        }
        m_catcher->setGeometry(QGuiApplication::primaryScreen()->virtualGeometry());
        m_catcher->show();
    }
    m_focused = false;
    // Without a window of ours to belong to, a popup on Wayland becomes a
    // window the compositor places; of a fixed size, sway floats it rather
    // than tiling it across the screen.
    pending.placement->openBeside(fromDisplayPixels(pending.at), fromDisplayPixels(free), nativeWayland());
}

bool MenuAtPoint::close(MenuPlacement *placement)
{
    if (m_pending) {
        m_areaWait.stop();
        m_area->cancel();
        m_pending.reset();
        return true;
    }
    QMenu *menu = placement ? placement->menu() : nullptr;
    if (!menu || !menu->isVisible())
        return takeClosingClick();
    menu->close();
    m_lostFocus.invalidate();
    return true;
}

void MenuAtPoint::closed()
{
    if (m_catcher)
        m_catcher->hide();
    // Qt closes the popup itself once the program has lost the focus (or
    // the handler above does). Escape and a chosen entry close it while
    // the program still has the focus.
    if (nativeWayland() && QGuiApplication::applicationState() != Qt::ApplicationActive)
        m_lostFocus.start();
    else
        m_lostFocus.invalidate();
}

bool MenuAtPoint::takeClosingClick()
{
    const bool sameClick = m_lostFocus.isValid() && m_lostFocus.elapsed() < ClosingClickMs;
    m_lostFocus.invalidate();
    return sameClick;
}
