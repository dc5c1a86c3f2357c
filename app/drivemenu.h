#pragma once

#include "menuhold.h"

#include <QAction>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>

class DriveModel;
class QMenu;
class QModelIndex;

// The drive entries of the tray menu: a view of the drive model, one entry
// per row, above the fixed entries "Preferences..." and "Quit", which are in
// the menu from the moment it is set. While the menu is open its rows hold
// still (MenuHold), except in one opened before the first tick is done.
class DriveMenu final : public QObject
{
    Q_OBJECT
public:
    // Entries are made as children of entryOwner. model must outlive this.
    DriveMenu(DriveModel *model, QObject *entryOwner, QAction *preferences, QAction *quit);
    ~DriveMenu() override;

    // The menu the entries go into; the fixed entries go in at once.
    void setMenu(QMenu *menu);

    // The entry of the model's row; null when the row has none (no menu).
    QAction *entryAt(int row) const { return m_entries.value(row); }

Q_SIGNALS:
    // The user chose the drive's entry.
    void driveChosen(const QString &drivePath);
    // Entries came or went: an open menu must be fitted to them again.
    void entriesChanged();

private:
    void onRowsInserted(const QModelIndex &parent, int first, int last);
    void onRowsRemoved(const QModelIndex &parent, int first, int last);
    void onDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);
    void onSettled();
    void makeEntry(int row);
    void updateEntry(int row);
    // Entries that must shorten their texts for the menu to fit get them anew.
    void updateWidths();
    int textWidth() const;

    DriveModel *m_model;
    QObject *m_entryOwner;
    QAction *m_preferences;
    QAction *m_quit;
    QPointer<QMenu> m_menu;
    // Entries go in and out through it: an open menu keeps its rows.
    MenuHold m_hold;
    // One entry per row of the model, in its order.
    QList<QPointer<QAction>> m_entries;
    // The width the entries' texts were made for.
    int m_textWidth = 0;
    // The icon every drive entry's gauge is drawn on, asked for once:
    // asking for a drive's own icon would look at the drive.
    QIcon m_driveIcon;
};
