#pragma once

#include <QString>

// A name from outside the program (a volume label, a mount point) as plain
// text that shows every character it holds: control characters and line or
// paragraph separators become visible escapes ("\t", "\n", "\x1b", "\u2028").
// Everything else, backslashes included, stays as it is.
QString VisibleText(const QString &name);

// The same for a menu entry, which reads "&" as the mark of a keyboard
// mnemonic: every "&" is doubled, so it shows as itself.
QString MenuText(const QString &name);
