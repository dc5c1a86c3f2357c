// Texts written for the parts of a Linux desktop that draw them for the
// program: a StatusNotifierItem host's menu and a notification server must
// show what the program means, whatever the text holds.
#include "statusnotifiertext.h"

#include <QtTest>

class TestStatusNotifierText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void menuText_data();
    void menuText();
    void notificationBody_data();
    void notificationBody();
};

void TestStatusNotifierText::menuText_data()
{
    QTest::addColumn<QString>("menuText");
    QTest::addColumn<QString>("exported");

    QTest::addRow("plain") << QStringLiteral("Data (/mnt/data)  (1 GB free)")
                           << QStringLiteral("Data (/mnt/data)  (1 GB free)");
    QTest::addRow("underscore") << QStringLiteral("My_Disk (/media/u/MY_USB)")
                                << QStringLiteral("My__Disk (/media/u/MY__USB)");
    QTest::addRow("two underscores") << QStringLiteral("a__b") << QStringLiteral("a____b");
    // "&&" is how a QAction holds a shown "&"; dbusmenu has no mark on "&".
    QTest::addRow("one ampersand") << QStringLiteral("Tom && Jerry") << QStringLiteral("Tom & Jerry");
    QTest::addRow("two ampersands") << QStringLiteral("A && B && C") << QStringLiteral("A & B & C");
    QTest::addRow("ampersand at the end") << QStringLiteral("A &&") << QStringLiteral("A &");
    QTest::addRow("ampersand and underscore") << QStringLiteral("x_&&_y") << QStringLiteral("x__&__y");
    QTest::addRow("mnemonic mark") << QStringLiteral("&Quit") << QStringLiteral("_Quit");
    QTest::addRow("mnemonic on an underscore") << QStringLiteral("a&_b") << QStringLiteral("a___b");
    QTest::addRow("lone mark at the end") << QStringLiteral("A &") << QStringLiteral("A ");
    QTest::addRow("visible escapes stay") << QStringLiteral("a\\tb \\x1b") << QStringLiteral("a\\tb \\x1b");
    QTest::addRow("empty") << QString() << QString();
}

void TestStatusNotifierText::menuText()
{
    QFETCH(QString, menuText);
    QFETCH(QString, exported);
    QCOMPARE(StatusNotifierMenuText(menuText), exported);
}

void TestStatusNotifierText::notificationBody_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("body");

    const QString label = QStringLiteral("R&D <b>x</b>");
    QTest::addRow("markup server: escaped") << label << true << QStringLiteral("R&amp;D &lt;b&gt;x&lt;/b&gt;");
    QTest::addRow("plain server: as it is") << label << false << label;
    // An escape already in the text is text too.
    QTest::addRow("markup server: entity") << QStringLiteral("a &amp; b") << true << QStringLiteral("a &amp;amp; b");
    QTest::addRow("plain server: entity") << QStringLiteral("a &amp; b") << false << QStringLiteral("a &amp; b");
    QTest::addRow("markup server: quotes and lines stay")
        << QStringLiteral("\"q\" 'a'\n\nb") << true << QStringLiteral("\"q\" 'a'\n\nb");
    const QString warning = QStringLiteral("The following disk space is low:\n\nData (/mnt/data) (20 MB total, 1 MB free)\n");
    QTest::addRow("markup server: the warning") << warning << true << warning;
    QTest::addRow("markup server: empty") << QString() << true << QString();
}

void TestStatusNotifierText::notificationBody()
{
    QFETCH(QString, text);
    QFETCH(bool, markup);
    QFETCH(QString, body);
    QCOMPARE(NotificationBody(text, markup), body);
}

QTEST_APPLESS_MAIN(TestStatusNotifierText)

#include "tst_statusnotifiertext.moc"
