#include "statusnotifiertext.h"

QString StatusNotifierMenuText(const QString &menuText)
{
    QString text;
    text.reserve(menuText.size() + 8);
    for (qsizetype i = 0; i < menuText.size(); ++i) {
        const QChar c = menuText.at(i);
        if (c == u'_') {
            text += QLatin1String("__");
        } else if (c != u'&') {
            text += c;
        } else if (i + 1 < menuText.size()) {
            // "&&" is a shown "&"; "&x" marks x as the mnemonic.
            ++i;
            if (menuText.at(i) != u'&')
                text += u'_';
            text += menuText.at(i) == u'_' ? QStringLiteral("__") : QString(menuText.at(i));
        }
        // A lone "&" at the end marks nothing.
    }
    return text;
}

QString NotificationBody(const QString &text, bool serverParsesMarkup)
{
    if (!serverParsesMarkup)
        return text;
    QString body;
    body.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (c == u'&')
            body += QLatin1String("&amp;");
        else if (c == u'<')
            body += QLatin1String("&lt;");
        else if (c == u'>')
            body += QLatin1String("&gt;");
        else
            body += c;
    }
    return body;
}
