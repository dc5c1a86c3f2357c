#include "displaytext.h"

#include <algorithm>

namespace {

bool NeedsEscape(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line
           || category == QChar::Separator_Paragraph;
}

} // namespace

// Escapes rather than the control pictures (U+2409 for a tab): plain ASCII
// reads the same in every font, while common fonts (DejaVu, Debian's default)
// have none of those pictures and would show an empty box.
QString VisibleText(const QString &name)
{
    if (std::none_of(name.cbegin(), name.cend(), NeedsEscape))
        return name;
    QString text;
    text.reserve(name.size() + 8);
    for (const QChar c : name) {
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
