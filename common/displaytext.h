#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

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

// A drive entry's whole menu text, "label (drive name)  (free text)", both
// names as MenuText gives them: what DriveEntryText gives with room for all,
// made without a font.
QString WholeEntryText(const QString &label, const QString &driveName, const QString &freeText);

// A drive entry's menu text, "label (drive name)  (free text)", at most width
// wide in the given font where that can be had: the label is shortened in
// the middle with an ellipsis, the drive name at its start and middle, so the
// end of a mount point (where drives differ) and the free space at the end
// always show. At least the last keepEnd characters of the drive name (as
// VisibleText shows it) stay, taking their room from the label first, then
// beyond width. Both names as MenuText gives them.
QString DriveEntryText(const QString &label, const QString &driveName, const QString &freeText,
                       const QFontMetrics &metrics, int width, int keepEnd = 0);

// What one drive entry's text is made of.
struct DriveEntryParts
{
    QString label;
    QString driveName;
    QString freeText;

    bool operator==(const DriveEntryParts &other) const
    {
        return label == other.label && driveName == other.driveName && freeText == other.freeText;
    }
    bool operator!=(const DriveEntryParts &other) const { return !(*this == other); }
};

// Makes the texts of a menu's drive entries tell the drives apart. texts[i]
// is DriveEntryText of entries(i) at width; where two or more read the same,
// each is made anew keeping as much of the end of its drive name as differs
// from the others', and any still alike then shows whole. Returns the rows
// whose text changed. About linear in the rows: only those alike are made anew.
QList<int> TellEntriesApart(QStringList &texts, const std::function<DriveEntryParts(int)> &entries,
                            const QFontMetrics &metrics, int width);
