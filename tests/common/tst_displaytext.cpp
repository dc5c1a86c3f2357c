#include "displaytext.h"
#include "filenames.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeySequence>
#include <QSet>
#include <QTest>

#include <climits>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(DriveEntryParts)

class TestDisplayText : public QObject
{
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
    void entryText_data();
    void entryText();
    void endOfMountPointStays_data();
    void endOfMountPointStays();
    void entriesToldApart_data();
    void entriesToldApart();
};

void TestDisplayText::texts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("visible");
    QTest::addColumn<QString>("menu");

    QTest::addRow("ordinary name") << u"Data"_s << u"Data"_s << u"Data"_s;
    QTest::addRow("empty") << QString() << QString() << QString();
    QTest::addRow("blanks, placeholders, punctuation")
        << u"My Disk  2 %1 (x) \"q\" 100%"_s << u"My Disk  2 %1 (x) \"q\" 100%"_s
        << u"My Disk  2 %1 (x) \"q\" 100%"_s;
    QTest::addRow("ampersand before a letter") << u"R&D %1"_s << u"R&D %1"_s << u"R&&D %1"_s;
    QTest::addRow("doubled ampersand") << u"A&&B"_s << u"A&&B"_s << u"A&&&&B"_s;
    QTest::addRow("trailing ampersand") << u"Tom &"_s << u"Tom &"_s << u"Tom &&"_s;
    QTest::addRow("tab") << u"R&D\tdisk"_s << u"R&D\\tdisk"_s << u"R&&D\\tdisk"_s;
    QTest::addRow("line breaks") << u"a\r\nb\n"_s << u"a\\r\\nb\\n"_s << u"a\\r\\nb\\n"_s;
    QTest::addRow("escape sequence and delete") << u"\x1b[31mred\x7f"_s << u"\\x1b[31mred\\x7f"_s
                                                << u"\\x1b[31mred\\x7f"_s;
    QTest::addRow("NUL") << QString(QChar(0)) + u"x"_s << u"\\x00x"_s << u"\\x00x"_s;
    QTest::addRow("C1 control (next line)") << u"a\u0085b"_s << u"a\\x85b"_s << u"a\\x85b"_s;
    QTest::addRow("line and paragraph separators") << u"a\u2028b\u2029c"_s << u"a\\u2028b\\u2029c"_s
                                                   << u"a\\u2028b\\u2029c"_s;
    // Printable characters are never touched, whatever they look like.
    QTest::addRow("backslashes stay") << u"a\\tb\\"_s << u"a\\tb\\"_s << u"a\\tb\\"_s;
    QTest::addRow("non-ASCII and no-break space")
        << u"\u0394\u03af\u03c3\u03ba\u03bf\u03c2\u00a0\u6771 \u00fc"_s
        << u"\u0394\u03af\u03c3\u03ba\u03bf\u03c2\u00a0\u6771 \u00fc"_s
        << u"\u0394\u03af\u03c3\u03ba\u03bf\u03c2\u00a0\u6771 \u00fc"_s;
    // An override or embedding would reorder what follows it in the entry
    // (the drive name, the free space), an isolate make a name read as another.
    QTest::addRow("right-to-left override") << u"abc\u202Etxt.exe"_s << u"abc\\u202etxt.exe"_s
                                            << u"abc\\u202etxt.exe"_s;
    QTest::addRow("embeddings, overrides and pop")
        << u"\u202Aa\u202Bb\u202Cc\u202Dd"_s << u"\\u202aa\\u202bb\\u202cc\\u202dd"_s
        << u"\\u202aa\\u202bb\\u202cc\\u202dd"_s;
    QTest::addRow("isolates") << u"\u2066a\u2067b\u2068c\u2069"_s << u"\\u2066a\\u2067b\\u2068c\\u2069"_s
                              << u"\\u2066a\\u2067b\\u2068c\\u2069"_s;
    // Right-to-left letters and the marks that belong to them are text.
    QTest::addRow("Hebrew with a right-to-left mark") << u"\u05D3\u05D9\u05E1\u05E7\u200F 2"_s
                                                      << u"\u05D3\u05D9\u05E1\u05E7\u200F 2"_s
                                                      << u"\u05D3\u05D9\u05E1\u05E7\u200F 2"_s;
    // Joiners are format characters that belong to the text (emoji, Persian).
    QTest::addRow("zero-width joiner and non-joiner")
        << u"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"_s
        << u"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"_s
        << u"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"_s;
    // Bytes of a file name that were not UTF-8, as DecodeFileName keeps them.
    QTest::addRow("a Latin-1 byte") << DecodeFileName("/mnt/caf\xe9") << u"/mnt/caf\uFFFD"_s << u"/mnt/caf\uFFFD"_s;
    QTest::addRow("stray bytes beside a character outside the BMP")
        << DecodeFileName("\xff\xf0\x90\x82\x80\xe9&") << u"\uFFFD\U00010080\uFFFD&"_s << u"\uFFFD\U00010080\uFFFD&&"_s;
    QTest::addRow("a lone high surrogate") << QString(QChar(0xd800)) + u"x"_s << u"\uFFFDx"_s << u"\uFFFDx"_s;
}

void TestDisplayText::texts()
{
    QFETCH(QString, name);
    QFETCH(QString, visible);
    QFETCH(QString, menu);

    QCOMPARE(VisibleText(name), visible);
    QCOMPARE(MenuText(name), menu);
    // What the menu itself makes of the text: no mnemonic, no shortcut column.
    QCOMPARE(QKeySequence::mnemonic(MenuText(name)), QKeySequence());
    QVERIFY(!MenuText(name).contains(u'\t'));
}

void TestDisplayText::entryText_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("driveName");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("whole"); // the text when nothing needs shortening; empty: it does

    const QString longLabel = QString(u'L') + QString(253, u'x') + u'R';
    const QString longMount = QStringLiteral("/media/someone/") + longLabel;
    QTest::addRow("short names stay whole") << u"Data"_s << u"/mnt/data"_s << 600
                                            << u"Data (/mnt/data)  (4.66 GB free)"_s;
    QTest::addRow("ampersand and tab stay as they show") << u"R&D\t"_s << u"/m&n"_s << 600
                                                         << u"R&&D\\t (/m&&n)  (4.66 GB free)"_s;
    QTest::addRow("placeholders stay as they are") << u"Backup %1%2"_s << u"/m/%1 %3"_s << 600
                                                   << u"Backup %1%2 (/m/%1 %3)  (4.66 GB free)"_s;
    QTest::addRow("255-character label") << longLabel << u"/mnt/data"_s << 500 << QString();
    QTest::addRow("255-character label in its mount point") << longLabel << longMount << 500 << QString();
    QTest::addRow("long mount point, no label") << QString() << longMount << 400 << QString();
    QTest::addRow("long label with ampersands")
        << QStringLiteral("A&B ") + longLabel + QStringLiteral(" Y&Z") << u"/mnt/x"_s << 400 << QString();
    QTest::addRow("emoji and bidi controls in a long label")
        << (u"\U0001F4BE\u202E"_s).repeated(60) + u"end"_s << u"/mnt/x"_s << 400 << QString();
    QTest::addRow("narrower than the free text") << longLabel << longMount << 40 << QString();
}

// The free space stays whole at the end; the names shrink in the middle,
// keeping their beginning and their end.
void TestDisplayText::entryText()
{
    QFETCH(QString, label);
    QFETCH(QString, driveName);
    QFETCH(int, width);
    QFETCH(QString, whole);

    const QFontMetrics metrics(QGuiApplication::font());
    const QString freeText = u"4.66 GB free"_s;
    const QString text = DriveEntryText(label, driveName, freeText, metrics, width);
    // Made without a font, the whole text is the one given room for everything.
    QCOMPARE(WholeEntryText(label, driveName, freeText), DriveEntryText(label, driveName, freeText, metrics, INT_MAX));
    if (!whole.isEmpty()) {
        QCOMPARE(WholeEntryText(label, driveName, freeText), whole);
        QCOMPARE(text, whole);
        return;
    }
    const QString suffix = u"  ("_s + freeText + u')';
    QVERIFY2(text.endsWith(suffix), qPrintable(text));
    // As the menu shows it: "&&" is one "&".
    QString shown = text;
    shown.replace(u"&&"_s, u"&"_s);
    const int fixed = metrics.horizontalAdvance(u" ()"_s + suffix);
    QVERIFY2(metrics.horizontalAdvance(shown) <= qMax(width, fixed + 2 * metrics.horizontalAdvance(QChar(0x2026))),
             qPrintable(QStringLiteral("%1 px: %2").arg(metrics.horizontalAdvance(shown)).arg(shown)));
    QVERIFY2(text.contains(QChar(0x2026)), qPrintable(text));
    // No "&" left alone to mark a mnemonic, no lone half of a surrogate pair.
    QCOMPARE(QKeySequence::mnemonic(text), QKeySequence());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate())
            QVERIFY2(i + 1 < text.size() && text.at(++i).isLowSurrogate(), qPrintable(text));
        else
            QVERIFY2(!text.at(i).isLowSurrogate(), qPrintable(text));
    }
    // Only the names shrink: the label's first and the name's last characters stay where there is room.
    const QString visibleLabel = MenuText(label);
    if (width > fixed + 60 && !visibleLabel.isEmpty())
        QVERIFY2(text.startsWith(visibleLabel.left(1)), qPrintable(text));
    const QString nameEnd = MenuText(driveName).right(1) + u')';
    if (width > fixed + 60)
        QVERIFY2(text.contains(nameEnd + u"  ("_s), qPrintable(text));
}

void TestDisplayText::endOfMountPointStays_data()
{
    QTest::addColumn<QString>("driveName");
    QTest::addColumn<int>("keepEnd");
    QTest::addColumn<QString>("end");   // what must show, whole, before ")  ("

    const QString deep = u"/media/someone/drives of a rather long folder name/drive-041"_s;
    QTest::addRow("the last part of a long mount point") << deep << 0 << u"drive-041"_s;
    QTest::addRow("more of the end when asked") << deep << 22 << u"long folder name/drive-041"_s.right(22);
    QTest::addRow("asked for all of it") << deep << int(deep.size()) << deep;
    QTest::addRow("an emoji where the kept end starts")
        << u"/media/someone/a long name of a folder 💾 tail"_s << 6 << u"💾 tail"_s;
}

// The name shrinks at its start and middle, never at its end: drives
// mounted side by side differ there. What must be kept stays even where
// the label gives up its room for it.
void TestDisplayText::endOfMountPointStays()
{
    QFETCH(QString, driveName);
    QFETCH(int, keepEnd);
    QFETCH(QString, end);

    const QFontMetrics metrics(QGuiApplication::font());
    const QString freeText = u"3.6 MB free"_s;
    const int width = metrics.horizontalAdvance(u"Drive (/media/s…/drive-041)  (3.6 MB free)"_s);
    const QString text = DriveEntryText(u"Drive"_s, driveName, freeText, metrics, width, keepEnd);
    QVERIFY2(text.contains(end + u")  ("_s), qPrintable(text));
    QVERIFY2(text.endsWith(u"  ("_s + freeText + u')'), qPrintable(text));
    if (end != driveName)
        QVERIFY2(text.contains(QChar(0x2026)), qPrintable(text));
    // Within the width where keeping the end leaves room for it.
    if (keepEnd == 0)
        QVERIFY2(metrics.horizontalAdvance(text) <= width, qPrintable(text));
}

void TestDisplayText::entriesToldApart_data()
{
    QTest::addColumn<QList<DriveEntryParts>>("entries");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("alike");   // shortened alone, some rows read the same

    const auto numbered = [](int count, const QString &pattern, const QString &label) {
        QList<DriveEntryParts> entries;
        for (int i = 1; i <= count; ++i)
            entries << DriveEntryParts{label, pattern.arg(i, 3, 10, QChar(u'0')), u"888 KB free"_s};
        return entries;
    };
    const QString folder = u"/media/someone/drives of a rather long folder name/"_s;
    QTest::addRow("100 drives side by side, narrow") << numbered(100, folder + u"drive-%1"_s, u"Drive"_s) << 100 << true;
    QTest::addRow("300 drives side by side, half a small screen")
        << numbered(300, folder + u"drive-%1"_s, u"Drive"_s) << 320 << false;
    QTest::addRow("differ in the middle, a long end alike")
        << numbered(60, u"/mnt/disk-%1/a long common folder name at the end"_s, QString()) << 260 << true;
    QTest::addRow("differ at the start only")
        << numbered(20, u"/media/someone/%1/the same long folder name every drive ends with"_s, u"Same"_s) << 300
        << true;
    QList<DriveEntryParts> mixed = numbered(30, folder + u"drive-%1"_s, u"Drive"_s);
    mixed << DriveEntryParts{u"Other"_s, u"/mnt/other"_s, u"1 GB free"_s};
    QTest::addRow("some alike beside one that is not") << mixed << 150 << true;
    QTest::addRow("long labels alike, names alike but for the end")
        << numbered(40, u"/media/someone/"_s + QString(200, u'x') + u"%1/common end"_s, QString(250, u'L')) << 220
        << true;
}

// However narrow, no two drives read the same: the rows alike keep as much
// of the end of their mount points as tells them apart, the others keep
// their texts, and every entry still ends with its free space.
void TestDisplayText::entriesToldApart()
{
    QFETCH(QList<DriveEntryParts>, entries);
    QFETCH(int, width);
    QFETCH(bool, alike);

    const QFontMetrics metrics(QGuiApplication::font());
    QStringList texts;
    for (const DriveEntryParts &entry : std::as_const(entries))
        texts << DriveEntryText(entry.label, entry.driveName, entry.freeText, metrics, width);
    const QStringList alone = texts;
    const QList<int> changed = TellEntriesApart(
        texts, [&entries](int row) { return entries.at(row); }, metrics, width);

    QCOMPARE(QSet<QString>(texts.cbegin(), texts.cend()).size(), texts.size());
    QCOMPARE(QSet<QString>(alone.cbegin(), alone.cend()).size() < alone.size(), alike);
    for (int row = 0; row < texts.size(); ++row) {
        const DriveEntryParts &entry = entries.at(row);
        QVERIFY2(texts.at(row).endsWith(u"  ("_s + entry.freeText + u')'), qPrintable(texts.at(row)));
        QCOMPARE(changed.contains(row), texts.at(row) != alone.at(row));
        // Only rows that read like another are made anew.
        if (changed.contains(row))
            QVERIFY2(alone.count(alone.at(row)) > 1, qPrintable(alone.at(row)));
        // What shows of the mount point after its last ellipsis is its end.
        const QString text = texts.at(row);
        const qsizetype close = text.lastIndexOf(u")  ("_s);
        const qsizetype open = text.lastIndexOf(u" ("_s, close);
        QVERIFY2(open >= 0 && close > open, qPrintable(text));
        const QString shownName = text.mid(open + 2, close - open - 2);
        QVERIFY2(!shownName.isEmpty() && entry.driveName.endsWith(shownName.mid(shownName.lastIndexOf(QChar(0x2026)) + 1)),
                 qPrintable(text));
    }
    // Told apart once, they stay apart: nothing to change the second time.
    QCOMPARE(TellEntriesApart(texts, [&entries](int row) { return entries.at(row); }, metrics, width), QList<int>());
}

QTEST_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
