// Menu texts for a menu that a StatusNotifierItem host draws: the host must
// show what the program's own menu would show.
#include "app/statusnotifier.h"

#include <QtTest>

class TestStatusNotifierText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void menuText_data();
    void menuText();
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
    // Qt turns the first "&" into "_": "&&" arrives as "_&", a shown "&".
    QTest::addRow("one ampersand") << QStringLiteral("Tom && Jerry") << QStringLiteral("Tom && Jerry");
    QTest::addRow("two ampersands") << QStringLiteral("A && B && C") << QStringLiteral("A && B & C");
    QTest::addRow("ampersand at the end") << QStringLiteral("A &&") << QStringLiteral("A &&");
    QTest::addRow("ampersand and underscore") << QStringLiteral("x_&&_y") << QStringLiteral("x__&&__y");
    QTest::addRow("mnemonic mark dropped") << QStringLiteral("&Quit") << QStringLiteral("Quit");
    QTest::addRow("visible escapes stay") << QStringLiteral("a\\tb \\x1b") << QStringLiteral("a\\tb \\x1b");
    QTest::addRow("empty") << QString() << QString();
}

void TestStatusNotifierText::menuText()
{
    QFETCH(QString, menuText);
    QFETCH(QString, exported);
    QCOMPARE(StatusNotifierMenuText(menuText), exported);
}

QTEST_APPLESS_MAIN(TestStatusNotifierText)

#include "tst_statusnotifiertext.moc"
