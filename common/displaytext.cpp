#include "displaytext.h"

#include <QFontMetrics>

#include <QHash>

#include <algorithm>
#include <climits>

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

QString WholeEntryText(const QString &label, const QString &driveName, const QString &freeText)
{
    // One multi-argument arg(): a label or mount point holding "%1" stays as it is.
    return QStringLiteral("%1 (%2)  (%3)").arg(MenuText(label), MenuText(driveName), freeText);
}

namespace {

constexpr QChar Ellipsis(0x2026);

// The largest count in [0, most] that fits, by binary search: fits(count)
// holds for every count up to the answer and for none above it.
template<typename Fits>
qsizetype LongestFitting(qsizetype most, Fits fits)
{
    qsizetype low = 0;
    qsizetype high = most;
    while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

// How many characters from the start of text fit in room, never half of a
// surrogate pair.
qsizetype FittingHead(const QString &text, int room, const QFontMetrics &metrics)
{
    qsizetype low = LongestFitting(text.size(), [&](qsizetype count) { return metrics.horizontalAdvance(text.left(count)) <= room; });
    if (low > 0 && low < text.size() && text.at(low - 1).isHighSurrogate())
        --low;
    return low;
}

// The same from the end.
qsizetype FittingTail(const QString &text, int room, const QFontMetrics &metrics)
{
    qsizetype low = LongestFitting(text.size(), [&](qsizetype count) { return metrics.horizontalAdvance(text.right(count)) <= room; });
    if (low > 0 && low < text.size() && text.at(text.size() - low).isLowSurrogate())
        --low;
    return low;
}

// A mount point shortened to room: a little of its start, an ellipsis, and
// as much of its end as fits, at least its last keep characters. Drives
// mounted side by side differ at the end (/mnt/drive-041, /mnt/drive-042).
QString ShortenKeepingEnd(const QString &name, int room, qsizetype keep, const QFontMetrics &metrics)
{
    if (metrics.horizontalAdvance(name) <= room)
        return name;
    const int inner = room - metrics.horizontalAdvance(Ellipsis);
    qsizetype head = inner > 0 ? FittingHead(name, inner / 4, metrics) : 0;
    qsizetype tail = inner > 0 ? FittingTail(name, inner - metrics.horizontalAdvance(name.left(head)), metrics) : 0;
    if (tail < keep) {
        tail = keep;
        head = FittingHead(name, qMax(0, inner - metrics.horizontalAdvance(name.right(tail))), metrics);
    }
    if (head + tail >= name.size())
        return name;
    return name.left(head) + Ellipsis + name.right(tail);
}

// How many characters two texts share at their ends.
qsizetype CommonEnd(const QString &a, const QString &b)
{
    qsizetype n = 0;
    while (n < a.size() && n < b.size() && a.at(a.size() - 1 - n) == b.at(b.size() - 1 - n))
        ++n;
    return n;
}

// The rows whose texts read the same, in groups.
QList<QList<int>> AlikeRows(const QStringList &texts)
{
    QHash<QString, QList<int>> rows;
    rows.reserve(texts.size());
    for (int row = 0; row < texts.size(); ++row)
        rows[texts.at(row)].append(row);
    QList<QList<int>> alike;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (it->size() > 1)
            alike << *it;
    }
    return alike;
}

} // namespace

QString DriveEntryText(const QString &label, const QString &driveName, const QString &freeText,
                       const QFontMetrics &metrics, int width, int keepEnd)
{
    QString shownLabel = VisibleText(label);
    QString shownName = VisibleText(driveName);
    qsizetype keep = qBound(qsizetype(0), qsizetype(keepEnd), shownName.size());
    if (keep > 0 && keep < shownName.size() && shownName.at(shownName.size() - keep).isLowSurrogate())
        ++keep;
    const auto advance = [&metrics](const QString &text) { return metrics.horizontalAdvance(text); };
    const int fixed = advance(QStringLiteral(" ()  (%1)").arg(freeText));
    const int labelWidth = advance(shownLabel);
    const int nameWidth = advance(shownName);
    const int room = width > fixed ? width - fixed : 0;
    if (labelWidth > room - nameWidth) {
        // Each gets half the room; what one does not need goes to the other.
        int labelRoom = room / 2;
        int nameRoom = room - labelRoom;
        if (labelWidth < labelRoom)
            nameRoom = room - labelWidth;
        else if (nameWidth < nameRoom)
            labelRoom = room - nameWidth;
        // The end the name must keep takes its room from the label.
        if (keep > 0) {
            const int needed = keep == shownName.size() ? nameWidth : advance(Ellipsis + shownName.right(keep));
            if (nameRoom < needed) {
                nameRoom = needed;
                labelRoom = qMax(0, room - needed);
            }
        }
        // With no room at all a name still shows that it was there.
        if (labelWidth > labelRoom)
            shownLabel = metrics.elidedText(shownLabel, Qt::ElideMiddle, labelRoom);
        if (shownLabel.isEmpty() && !label.isEmpty())
            shownLabel = Ellipsis;
        if (nameWidth > nameRoom)
            shownName = ShortenKeepingEnd(shownName, nameRoom, keep, metrics);
        if (shownName.isEmpty() && !driveName.isEmpty())
            shownName = Ellipsis;
    }
    shownLabel.replace(u'&', QLatin1String("&&"));
    shownName.replace(u'&', QLatin1String("&&"));
    // One multi-argument arg(): a label or mount point holding "%1" stays as it is.
    return QStringLiteral("%1 (%2)  (%3)").arg(shownLabel, shownName, freeText);
}

QList<int> TellEntriesApart(QStringList &texts, const std::function<DriveEntryParts(int)> &entries,
                            const QFontMetrics &metrics, int width)
{
    QList<int> changed;
    const auto show = [&](int row, const QString &text) {
        if (texts.at(row) == text)
            return;
        texts[row] = text;
        if (!changed.contains(row))
            changed << row;
    };
    for (const QList<int> &group : AlikeRows(texts)) {
        struct Alike
        {
            int row;
            DriveEntryParts parts;
            QString name;
        };
        QList<Alike> alike;
        alike.reserve(group.size());
        for (const int row : group) {
            DriveEntryParts parts = entries(row);
            const QString name = VisibleText(parts.driveName);
            alike.append({row, std::move(parts), name});
        }
        // Sorted from their ends, the name that shares the longest end with
        // a name is its neighbour: one more character than that tells it apart.
        std::sort(alike.begin(), alike.end(), [](const Alike &a, const Alike &b) {
            return std::lexicographical_compare(a.name.crbegin(), a.name.crend(), b.name.crbegin(), b.name.crend());
        });
        for (qsizetype i = 0; i < alike.size(); ++i) {
            qsizetype shared = 0;
            if (i > 0)
                shared = CommonEnd(alike.at(i).name, alike.at(i - 1).name);
            if (i + 1 < alike.size())
                shared = qMax(shared, CommonEnd(alike.at(i).name, alike.at(i + 1).name));
            const Alike &entry = alike.at(i);
            show(entry.row, DriveEntryText(entry.parts.label, entry.parts.driveName, entry.parts.freeText, metrics,
                                           width, int(shared + 1)));
        }
    }
    // Names that show the same (a tab and a written "\t"), or a label that
    // reads like the end of another entry's: whole texts, as they are.
    for (const QList<int> &group : AlikeRows(texts)) {
        for (const int row : group) {
            const DriveEntryParts parts = entries(row);
            show(row, DriveEntryText(parts.label, parts.driveName, parts.freeText, metrics, INT_MAX));
        }
    }
    return changed;
}
