// The drive names every platform shares: the native root, the short name,
// and the drives of a Windows device broadcast's unit mask.
#include "drives.h"

#include <QtTest>

class TestDrives : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void driveName_data();
    void driveName();
    void unitMask_data();
    void unitMask();
};

void TestDrives::driveName_data()
{
    QTest::addColumn<QString>("drivePath");
    QTest::addColumn<QString>("name");
    QTest::addRow("root") << QStringLiteral("/") << QStringLiteral("/");
    QTest::addRow("mount point") << QStringLiteral("/mnt/data/") << QStringLiteral("/mnt/data");
}

void TestDrives::driveName()
{
    QFETCH(QString, drivePath);
    QFETCH(QString, name);
    QCOMPARE(DriveName(drivePath), name);
}

void TestDrives::unitMask_data()
{
    QTest::addColumn<quint32>("mask");
    QTest::addColumn<QStringList>("drives");
    QTest::addRow("none") << quint32(0) << QStringList();
    QTest::addRow("A") << quint32(1) << QStringList{QStringLiteral("A:/")};
    QTest::addRow("E, a card reader") << quint32(1u << 4) << QStringList{QStringLiteral("E:/")};
    QTest::addRow("D and Z") << quint32((1u << 3) | (1u << 25))
                             << QStringList{QStringLiteral("D:/"), QStringLiteral("Z:/")};
    // Bits past Z name no drive.
    QTest::addRow("bits past Z") << quint32(0xfc000000u | (1u << 2)) << QStringList{QStringLiteral("C:/")};
}

void TestDrives::unitMask()
{
    QFETCH(quint32, mask);
    QFETCH(QStringList, drives);
    QCOMPARE(DrivePathsOfUnitMask(mask), drives);
}

QTEST_APPLESS_MAIN(TestDrives)
#include "tst_drives.moc"
