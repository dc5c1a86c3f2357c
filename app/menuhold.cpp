#include "menuhold.h"

#include <QAction>
#include <QMenu>

#include <utility>

MenuHold::MenuHold(QObject *parent)
    : QObject(parent)
{
}

void MenuHold::setMenu(QMenu *menu)
{
    if (m_menu == menu)
        return;
    if (m_menu)
        disconnect(m_menu, nullptr, this, nullptr);
    applyHeld();
    m_filling = false;
    m_menu = menu;
    if (!menu)
        return;
    connect(menu, &QMenu::aboutToShow, this, &MenuHold::onAboutToShow);
    connect(menu, &QMenu::aboutToHide, this, &MenuHold::onAboutToHide);
}

bool MenuHold::isHolding() const
{
    return m_menu && m_menu->isVisible() && !m_filling;
}

void MenuHold::insert(QAction *before, QAction *action)
{
    if (!m_menu)
        return;
    if (isHolding()) {
        // Hidden before it goes in, so the open menu never lays it out.
        action->setVisible(false);
        m_waiting << action;
    } else {
        catchUp();
    }
    m_menu->insertAction(before, action);
}

void MenuHold::appendSeparator()
{
    if (!m_menu)
        return;
    auto *separator = new QAction(m_menu);
    separator->setSeparator(true);
    insert(nullptr, separator);
}

void MenuHold::remove(QAction *action)
{
    const QPointer<QAction> entry = action;
    if (!isHolding())
        catchUp();
    if (!entry)
        return;
    // An entry still waiting to be shown takes no row: it may go at once.
    if (isHolding() && !m_waiting.contains(entry)) {
        if (!m_gone.contains(entry)) {
            entry->setEnabled(false);
            // Whoever looks the menu over for this entry's data (a drive
            // path) no longer finds it here.
            entry->setData(QVariant());
            m_gone << entry;
        }
        return;
    }
    m_waiting.removeAll(entry);
    if (m_menu)
        m_menu->removeAction(entry);
    delete entry.data();
}

bool MenuHold::isGone(const QAction *action) const
{
    for (const QPointer<QAction> &gone : m_gone) {
        if (gone == action)
            return true;
    }
    return false;
}

void MenuHold::fillUntilSettled()
{
    m_unsettled = true;
    if (m_menu && m_menu->isVisible())
        m_filling = true;
}

void MenuHold::settle()
{
    m_filling = false;
    m_unsettled = false;
}

void MenuHold::onAboutToShow()
{
    // Opened again before the last close caught up: nothing is shown yet.
    if (!m_menu->isVisible())
        applyHeld();
    // A menu opened with no entries at all has no row the pointer could
    // rest on, and one opened before its entries were first complete (in the
    // first seconds after start) has only the fixed ones: it is filled as
    // the entries come, and holds once they are complete (settle()).
    if (m_unsettled || m_menu->actions().isEmpty())
        m_filling = true;
}

// Later, not here: a click closes the menu before its entry is triggered,
// and that entry must still be there; and the menu may be opened again at
// once (a second right click), before the queued catch-up runs.
void MenuHold::onAboutToHide()
{
    QMetaObject::invokeMethod(this, &MenuHold::catchUp, Qt::QueuedConnection);
}

void MenuHold::catchUp()
{
    // Open again: the next close catches up.
    if (m_menu && m_menu->isVisible())
        return;
    m_filling = false;
    applyHeld();
}

void MenuHold::applyHeld()
{
    const QList<QPointer<QAction>> gone = std::exchange(m_gone, {});
    for (const QPointer<QAction> &action : gone) {
        if (!action)
            continue;
        if (m_menu)
            m_menu->removeAction(action);
        delete action.data();
    }
    const QList<QPointer<QAction>> waiting = std::exchange(m_waiting, {});
    for (const QPointer<QAction> &action : waiting) {
        if (action)
            action->setVisible(true);
    }
}
