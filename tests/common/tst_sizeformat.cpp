#include "sizeformat.h"

#include <QLocale>
#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

class TestSizeFormat : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void formatSize_data();
    void formatSize();
    void roundUpTo4KiB_data();
    void roundUpTo4KiB();
};

void TestSizeFormat::formatSize_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");

    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QTest::addRow("zero") << english << Q_INT64_C(0) << u"0 bytes"_s;
    QTest::addRow("one byte, no singular") << english << Q_INT64_C(1) << u"1 bytes"_s;
    QTest::addRow("1023 bytes, grouped") << english << Q_INT64_C(1023) << u"1,023 bytes"_s;
    QTest::addRow("exactly 1 KB") << english << Q_INT64_C(1024) << u"1 KB"_s;
    QTest::addRow("KB never rounds up") << english << Q_INT64_C(2047) << u"1 KB"_s;
    QTest::addRow("just below 1 MB") << english << Q_INT64_C(1048575) << u"1,023 KB"_s;
    QTest::addRow("exactly 1 MB") << english << Q_INT64_C(1048576) << u"1.0 MB"_s;
    QTest::addRow("just below 1 GB") << english << Q_INT64_C(1073741823) << u"1,024.0 MB"_s;
    QTest::addRow("exactly 1 GB") << english << Q_INT64_C(1073741824) << u"1.00 GB"_s;
    QTest::addRow("5,000,000,000") << english << Q_INT64_C(5000000000) << u"4.66 GB"_s;
    QTest::addRow("just below 1 TB") << english << Q_INT64_C(1099511627775) << u"1,024.00 GB"_s;
    QTest::addRow("exactly 1 TB") << english << Q_INT64_C(1099511627776) << u"1.000 TB"_s;
    QTest::addRow("largest count") << english << std::numeric_limits<qint64>::max() << u"8,388,608.000 TB"_s;
    QTest::addRow("negative count") << english << Q_INT64_C(-5000) << u"-5,000 bytes"_s;

    const QLocale german(QLocale::German, QLocale::Germany);
    QTest::addRow("German decimal comma") << german << Q_INT64_C(5000000000) << u"4,66 GB"_s;
    QTest::addRow("German grouping") << german << Q_INT64_C(1099511627775) << u"1.024,00 GB"_s;
}

void TestSizeFormat::formatSize()
{
    QFETCH(QLocale, locale);
    QFETCH(qint64, size);
    QFETCH(QString, text);

    QLocale::setDefault(locale);
    QCOMPARE(FormatSize(size), text);
}

void TestSizeFormat::roundUpTo4KiB_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("rounded");

    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 largestBlock = max - 4095; // 2^63 - 4096
    QTest::addRow("zero stays zero") << Q_INT64_C(0) << Q_INT64_C(0);
    QTest::addRow("one byte is one block") << Q_INT64_C(1) << Q_INT64_C(4096);
    QTest::addRow("one block stays") << Q_INT64_C(4096) << Q_INT64_C(4096);
    QTest::addRow("one byte over a block") << Q_INT64_C(4097) << Q_INT64_C(8192);
    QTest::addRow("5,000,000,000") << Q_INT64_C(5000000000) << Q_INT64_C(5000003584);
    QTest::addRow("last whole block stays") << largestBlock << largestBlock;
    QTest::addRow("just above the last whole block") << largestBlock + 1 << largestBlock;
    // Rounding up would need 2^63, which a qint64 cannot hold.
    QTest::addRow("largest count stops at the last whole block") << max << largestBlock;
    QTest::addRow("smallest count does not overflow") << std::numeric_limits<qint64>::min()
                                                     << std::numeric_limits<qint64>::min() + 4096;
}

void TestSizeFormat::roundUpTo4KiB()
{
    QFETCH(qint64, size);
    QFETCH(qint64, rounded);

    QCOMPARE(RoundUpTo4KiB(size), rounded);
}

QTEST_GUILESS_MAIN(TestSizeFormat)
#include "tst_sizeformat.moc"
