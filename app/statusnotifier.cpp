#include "statusnotifier.h"

QString StatusNotifierMenuText(const QString &menuText)
{
    QString text;
    text.reserve(menuText.size() + 8);
    bool ampersandWritten = false;
    for (qsizetype i = 0; i < menuText.size(); ++i) {
        const QChar c = menuText.at(i);
        if (c == u'_') {
            text += QLatin1String("__");
        } else if (c != u'&') {
            text += c;
        } else if (i + 1 < menuText.size() && menuText.at(i + 1) == u'&') {
            ++i;
            // Qt makes the first "&" the host's mark, so "&&" arrives as "_&", a shown "&";
            // any later "&" it leaves alone, and the host shows it as it is.
            text += ampersandWritten ? QLatin1String("&") : QLatin1String("&&");
            ampersandWritten = true;
        }
        // A lone "&" marks a mnemonic in a Qt menu: shown as nothing, so dropped.
    }
    return text;
}
