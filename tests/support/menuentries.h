#pragma once

// The entries of an in-process tray menu (HelperApp in the test itself). The
// entries of the real program's exported menu are read with Sni::menuLayout().

#include <QAction>
#include <QMenu>
#include <QString>
#include <QStringList>

// The drive entry for a drive path, null when the menu has none.
inline QAction *DriveEntry(const QMenu *menu, const QString &drivePath)
{
    const QList<QAction *> actions = menu->actions();
    for (QAction *action : actions) {
        if (action->data().toString() == drivePath)
            return action;
    }
    return nullptr;
}

// The menu from the top: drive paths for drive entries, "-" for separators,
// the text for the fixed entries.
inline QStringList MenuLayout(const QMenu *menu)
{
    QStringList layout;
    const QList<QAction *> actions = menu->actions();
    for (const QAction *action : actions) {
        if (action->isSeparator())
            layout << QStringLiteral("-");
        else if (!action->data().toString().isEmpty())
            layout << action->data().toString();
        else
            layout << action->text();
    }
    return layout;
}
