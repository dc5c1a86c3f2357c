#pragma once

#include "displaytext.h"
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
// Until the menu is first measured its texts are whole; from then on they are
// shortened to the screen's room.
class DriveMenu final : public QObject
{
    Q_OBJECT
public:
    // Entries are made as children of entryOwner. model must outlive this.
    DriveMenu(DriveModel *model, QObject *entryOwner, QAction *preferences, QAction *quit);
    ~DriveMenu() override;

    // The menu the entries go into; the fixed entries go in at once.
    void setMenu(QMenu *menu);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    // The user chose the drive's entry.
    void driveChosen(const QString &drivePath);
    // Entries came or went, or the texts of an open menu's changed: it must
    // be fitted to them again.
    void entriesChanged();

private:
    void onRowsInserted(const QModelIndex &parent, int first, int last);
    void onRowsRemoved(const QModelIndex &parent, int first, int last);
    void onDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);
    void onSettled();
    // From now on the entries' texts are shortened to fit the menu.
    void startFitting();
    void makeEntry(int row);
    // The row's gauge, description and shortened text (shown by showTexts()).
    void updateEntry(int row);
    // Shows the entries' texts, told apart where shortened ones read the same.
    void showTexts();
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
    // Each entry's text as its row alone gives it, shortened to m_textWidth,
    // and what it was made of: a refresh that changes nothing costs nothing.
    QStringList m_shortTexts;
    QList<DriveEntryParts> m_parts;
    // A short text changed or an entry came or went since showTexts().
    bool m_textsChanged = false;
    // The width the entries' texts were made for.
    int m_textWidth = 0;
    // Texts are measured from the moment the menu is first polished, as it
    // is sized to be shown or exported: until then they are whole, and the
    // resident program loads no font at all.
    bool m_fitting = false;
    // The icon every drive entry's gauge is drawn on, asked for once:
    // asking for a drive's own icon would look at the drive.
    QIcon m_driveIcon;
};
