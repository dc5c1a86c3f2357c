#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;

// Puts entries into a menu and takes them out without ever moving a row
// under the pointer. While the menu is closed a change takes effect at once.
// While it is open, a new entry waits hidden in its place and an entry that
// goes keeps its row, disabled and no longer standing for anything, until
// the menu closes; then the menu catches up. Texts and icons of entries may
// change at any time: they change a row in place.
class MenuHold final : public QObject
{
    Q_OBJECT
public:
    explicit MenuHold(QObject *parent = nullptr);

    // The menu the entries go into; not owned.
    void setMenu(QMenu *menu);

    // Inserts action before the entry before (at the end when null).
    void insert(QAction *before, QAction *action);
    // Appends a separator of the menu's own.
    void appendSeparator();
    // Takes action out of the menu and deletes it.
    void remove(QAction *action);
    // True for an entry kept in the open menu for something that has gone:
    // choosing it must do nothing.
    bool isGone(const QAction *action) const;

    // The entries are not complete yet (the fixed ones are there, the rest
    // still to come): a menu opened meanwhile is filled as they come, like
    // one opened with no entries at all, until settle().
    void fillUntilSettled();
    // The entries are complete for now. A menu opened with no entries at all,
    // or before they were first complete, is filled until then, and holds its
    // shape from then on.
    void settle();

    // True while changes wait for the menu to close.
    bool isHolding() const;

private:
    void onAboutToShow();
    void onAboutToHide();
    void catchUp();
    void applyHeld();

    QPointer<QMenu> m_menu;
    // Inserted while the menu was open: hidden until it closes.
    QList<QPointer<QAction>> m_waiting;
    // Removed while the menu was open: disabled until it closes, then deleted.
    QList<QPointer<QAction>> m_gone;
    bool m_filling = false;
    // Opening the menu fills it until settle().
    bool m_unsettled = false;
};
