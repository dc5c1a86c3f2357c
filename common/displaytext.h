#pragma once

#include <QString>

class QFontMetrics;

// A name from outside the program (a volume label, a mount point) as plain
// text that shows every character it holds: control characters and line or
// paragraph separators, and the controls of bidirectional text that would
// reorder what follows them, become visible escapes ("\t", "\n", "\x1b",
// "\u2028", "\u202e").
// A lone surrogate (a byte of a file name that is not UTF-8, as
// DecodeFileName keeps it) shows as U+FFFD. Everything else, backslashes
// included, stays as it is.
QString VisibleText(const QString &name);

// A drive as plain text, "label (drive name)", both shown as VisibleText
// gives them: the start of its entry's text, its line in a warning.
QString DriveLine(const QString &label, const QString &driveName);

// The same for a menu entry, which reads "&" as the mark of a keyboard
// mnemonic: every "&" is doubled, so it shows as itself.
QString MenuText(const QString &name);

// A drive entry's menu text, "label (drive name)  (free text)", at most width
// wide in the given font where that can be had: the label and the drive name
// are shortened in the middle with an ellipsis, so the free space at the end
// always shows. Both names as MenuText gives them.
QString DriveEntryText(const QString &label, const QString &driveName, const QString &freeText,
                       const QFontMetrics &metrics, int width);
