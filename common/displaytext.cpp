#include "displaytext.h"

#include <QFontMetrics>

#include <algorithm>

namespace {

// The embeddings, overrides and isolates of bidirectional text: one in a
// label would reorder the rest of the entry (an override reverses the drive
// name and the free space after it), or make a name read as another.
bool IsBidiControl(QChar c)
{
    return (c.unicode() >= 0x202a && c.unicode() <= 0x202e) || (c.unicode() >= 0x2066 && c.unicode() <= 0x2069);
}

bool NeedsEscape(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line
           || category == QChar::Separator_Paragraph || IsBidiControl(c);
}

// Surrogates are looked at in pairs; a lone one is a byte of a file name
// that was not UTF-8 (DecodeFileName).
bool NeedsLook(QChar c)
{
    return NeedsEscape(c) || c.isSurrogate();
}

} // namespace

// Escapes rather than the control pictures (U+2409 for a tab): plain ASCII
// reads the same in every font, while common fonts (DejaVu, Debian's default)
// have none of those pictures and would show an empty box.
QString VisibleText(const QString &name)
{
    if (std::none_of(name.cbegin(), name.cend(), NeedsLook))
        return name;
    QString text;
    text.reserve(name.size() + 8);
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            text += c;
            text += name.at(++i);
            continue;
        }
        // A byte that was not UTF-8 reads as the replacement mark, as file
        // managers show it; half a pair would reach a D-Bus peer or a screen
        // reader as invalid text.
        if (c.isSurrogate()) {
            text += QChar(QChar::ReplacementCharacter);
            continue;
        }
        if (!NeedsEscape(c)) {
            text += c;
            continue;
        }
        switch (c.unicode()) {
        case u'\t':
            text += QLatin1String("\\t");
            break;
        case u'\n':
            text += QLatin1String("\\n");
            break;
        case u'\r':
            text += QLatin1String("\\r");
            break;
        default:
            if (c.unicode() <= 0xff)
                text += QLatin1String("\\x") + QString::number(c.unicode(), 16).rightJustified(2, u'0');
            else
                text += QLatin1String("\\u") + QString::number(c.unicode(), 16).rightJustified(4, u'0');
        }
    }
    return text;
}

QString MenuText(const QString &name)
{
    QString text = VisibleText(name);
    text.replace(u'&', QLatin1String("&&"));
    return text;
}

QString DriveLine(const QString &label, const QString &driveName)
{
    return QStringLiteral("%1 (%2)").arg(VisibleText(label), VisibleText(driveName));
}

QString DriveEntryText(const QString &label, const QString &driveName, const QString &freeText,
                       const QFontMetrics &metrics, int width)
{
    QString shownLabel = VisibleText(label);
    QString shownName = VisibleText(driveName);
    const auto advance = [&metrics](const QString &text) { return metrics.horizontalAdvance(text); };
    const int fixed = advance(QStringLiteral(" ()  (%1)").arg(freeText));
    const int labelWidth = advance(shownLabel);
    const int nameWidth = advance(shownName);
    const int room = qMax(0, width - fixed);
    if (labelWidth + nameWidth > room) {
        // Each gets half the room; what one does not need goes to the other.
        int labelRoom = room / 2;
        int nameRoom = room - labelRoom;
        if (labelWidth < labelRoom)
            nameRoom = room - labelWidth;
        else if (nameWidth < nameRoom)
            labelRoom = room - nameWidth;
        // With no room at all a name still shows that it was there.
        const QString ellipsis(QChar(0x2026));
        if (labelWidth > labelRoom)
            shownLabel = metrics.elidedText(shownLabel, Qt::ElideMiddle, labelRoom);
        if (shownLabel.isEmpty() && !label.isEmpty())
            shownLabel = ellipsis;
        if (nameWidth > nameRoom)
            shownName = metrics.elidedText(shownName, Qt::ElideMiddle, nameRoom);
        if (shownName.isEmpty() && !driveName.isEmpty())
            shownName = ellipsis;
    }
    shownLabel.replace(u'&', QLatin1String("&&"));
    shownName.replace(u'&', QLatin1String("&&"));
    // One multi-argument arg(): a label or mount point holding "%1" stays as it is.
    return QStringLiteral("%1 (%2)  (%3)").arg(shownLabel, shownName, freeText);
}
