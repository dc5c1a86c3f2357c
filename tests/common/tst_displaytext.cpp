#include "common/displaytext.h"

#include <QKeySequence>
#include <QTest>

using namespace Qt::StringLiterals;

class TestDisplayText : public QObject
{
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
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
    // Joiners are format characters that belong to the text (emoji, Persian).
    QTest::addRow("zero-width joiner and non-joiner")
        << u"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"_s
        << u"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"_s
        << u"\U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"_s;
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

QTEST_GUILESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
