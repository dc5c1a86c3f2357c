// The forecast of when a drive is full, from the figures of its refreshes.
#include "fillforecast.h"

#include <QList>
#include <QtTest>

namespace {

struct Refresh
{
    qint64 secs;
    qint64 freeBytes;
};

constexpr qint64 MiB = 1024 * 1024;

} // namespace

Q_DECLARE_METATYPE(QList<Refresh>)

class TestFillForecast : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void words_data();
    void words();
};

void TestFillForecast::words_data()
{
    QTest::addColumn<QList<Refresh>>("refreshes");
    QTest::addColumn<QString>("expected");

    // Refreshes come every 15 s.
    QTest::addRow("1 MiB less at each of three refreshes, 16 MiB left")
        << QList<Refresh>{{0, 19 * MiB}, {15, 18 * MiB}, {30, 17 * MiB}, {45, 16 * MiB}}
        << QStringLiteral("full in about 4 minutes");
    QTest::addRow("two falls are not yet a pace")
        << QList<Refresh>{{0, 19 * MiB}, {15, 18 * MiB}, {30, 17 * MiB}} << QString();
    QTest::addRow("nothing before any refresh") << QList<Refresh>{} << QString();
    QTest::addRow("the last refresh found more free")
        << QList<Refresh>{{0, 19 * MiB}, {15, 18 * MiB}, {30, 17 * MiB}, {45, 16 * MiB}, {60, 17 * MiB}} << QString();
    QTest::addRow("one refresh found it unchanged")
        << QList<Refresh>{{0, 19 * MiB}, {15, 18 * MiB}, {30, 18 * MiB}, {45, 17 * MiB}, {60, 16 * MiB}} << QString();
    QTest::addRow("three falls again after a rise")
        << QList<Refresh>{{0, 30 * MiB}, {15, 40 * MiB}, {30, 39 * MiB}, {45, 38 * MiB}, {60, 37 * MiB}}
        << QStringLiteral("full in about 9 minutes");
    QTest::addRow("the pace of the last three falls, not of older ones")
        << QList<Refresh>{{0, 900 * MiB}, {15, 500 * MiB}, {30, 100 * MiB}, {45, 99 * MiB}, {60, 98 * MiB}, {75, 97 * MiB}}
        << QStringLiteral("full in about 24 minutes");
    QTest::addRow("about two hours")
        << QList<Refresh>{{0, 483 * MiB}, {15, 482 * MiB}, {30, 481 * MiB}, {45, 480 * MiB}}
        << QStringLiteral("full in about 2 hours");
    QTest::addRow("about one hour")
        << QList<Refresh>{{0, 243 * MiB}, {15, 242 * MiB}, {30, 241 * MiB}, {45, 240 * MiB}}
        << QStringLiteral("full in about 1 hour");
    QTest::addRow("about one minute")
        << QList<Refresh>{{0, 7 * MiB}, {15, 6 * MiB}, {30, 5 * MiB}, {45, 4 * MiB}}
        << QStringLiteral("full in about 1 minute");
    QTest::addRow("within a minute")
        << QList<Refresh>{{0, 40 * MiB}, {15, 30 * MiB}, {30, 20 * MiB}, {45, 10 * MiB}}
        << QStringLiteral("full in less than a minute");
    QTest::addRow("exactly a day")
        << QList<Refresh>{{0, 5763 * MiB}, {15, 5762 * MiB}, {30, 5761 * MiB}, {45, 5760 * MiB}}
        << QStringLiteral("full in about 24 hours");
    QTest::addRow("more than a day")
        << QList<Refresh>{{0, 5764 * MiB}, {15, 5763 * MiB}, {30, 5762 * MiB}, {45, 5761 * MiB}} << QString();
    QTest::addRow("full already")
        << QList<Refresh>{{0, 3 * MiB}, {15, 2 * MiB}, {30, 1 * MiB}, {45, 0}} << QString();
    QTest::addRow("two refreshes at one time count as the later one")
        << QList<Refresh>{{0, 19 * MiB}, {15, 18 * MiB}, {15, 17 * MiB}, {30, 16 * MiB}} << QString();
    QTest::addRow("the later of two at one time, and three falls")
        << QList<Refresh>{{0, 20 * MiB}, {15, 19 * MiB}, {30, 18 * MiB}, {30, 99 * MiB}, {45, 17 * MiB}, {60, 16 * MiB}}
        << QString();
    QTest::addRow("a late answer at the time of the last refresh")
        << QList<Refresh>{{0, 19 * MiB}, {15, 18 * MiB}, {30, 17 * MiB}, {45, 16 * MiB}, {45, 16 * MiB}}
        << QStringLiteral("full in about 4 minutes");
}

void TestFillForecast::words()
{
    QFETCH(QList<Refresh>, refreshes);
    QFETCH(QString, expected);

    FillForecast forecast;
    for (const Refresh &refresh : refreshes)
        forecast.add(refresh.secs * 1000, refresh.freeBytes);
    QCOMPARE(forecast.words(), expected);
}

QTEST_APPLESS_MAIN(TestFillForecast)

#include "tst_fillforecast.moc"
