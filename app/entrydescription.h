#pragma once

#include <QString>

class QAction;

// What a menu entry says of itself beside its text: its tool tip (shown on
// hover where the menu shows tool tips) and its description for assistive
// technology (AT-SPI, UI Automation). Qt's own menu item gives screen
// readers no description at all, so an entry described here gets an
// accessible interface that does.

// Marks the entry as described; before it goes into a menu, so that a
// screen reader never meets it without its description.
void DescribeEntry(QAction *entry);
// The entry's words now; a screen reader that listens hears of the change.
void SetEntryDescription(QAction *entry, const QString &description);
