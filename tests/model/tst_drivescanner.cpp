// The drive scanner alone, without a list model or a display: what it says
// of the drives, by index in their order, and the texts it makes of them.
#include "drivescanner.h"
#include "drivewords.h"
#include "fakedrivesource.h"
#include "modelticks.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {
using namespace SampleDrives;

// "appeared 0", "went 1": the scanner's reports in the order they came.
class Reports : public QObject
{
public:
    explicit Reports(const DriveScanner &scanner)
    {
        connect(&scanner, &DriveScanner::appeared, this, [this, &scanner](int index) {
            said << QStringLiteral("appeared %1 %2").arg(index).arg(scanner.drives().at(index).path);
        });
        connect(&scanner, &DriveScanner::refreshed, this, [this, &scanner](int index) {
            said << QStringLiteral("refreshed %1 %2").arg(index).arg(scanner.drives().at(index).path);
        });
        connect(&scanner, &DriveScanner::stalled, this, [this, &scanner](int index) {
            said << QStringLiteral("stalled %1 %2").arg(index).arg(scanner.drives().at(index).path);
        });
        connect(&scanner, &DriveScanner::went, this, [this](int index) { said << QStringLiteral("went %1").arg(index); });
    }
    QStringList said;
};
} // namespace

Q_DECLARE_METATYPE(std::optional<SpaceInfo>)

class TestDriveScanner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void reportsInDriveOrder();
    void stallsAndAnswersAgain();
    void entryText_data();
    void entryText();
    void warningText();

private:
    bool tickAndSettle()
    {
        m_scanner->tick();
        return WaitUntilSettled(*m_scanner, 10000);
    }

    FakeDriveSource m_drives;
    std::unique_ptr<DriveScanner> m_scanner;
};

void TestDriveScanner::init()
{
    m_drives.reset();
    m_scanner = std::make_unique<DriveScanner>();
    m_scanner->setSource(&m_drives);
}

void TestDriveScanner::cleanup()
{
    m_drives.releaseHung();
    QTRY_COMPARE(m_drives.queriesRunning(), 0);
    m_scanner.reset();
}

// Each drive appears with its answers, in the order of the drives, and a
// drive that goes is said by the index it had.
void TestDriveScanner::reportsInDriveOrder()
{
    Reports reports(*m_scanner);
    m_drives.set(A, Ok);
    m_drives.set(B, Low);
    m_drives.set(C, Other);
    QVERIFY(tickAndSettle());
    QCOMPARE(reports.said, (QStringList{QStringLiteral("appeared 0 /mnt/a/"), QStringLiteral("refreshed 0 /mnt/a/"),
                                        QStringLiteral("appeared 1 /mnt/b/"), QStringLiteral("refreshed 1 /mnt/b/"),
                                        QStringLiteral("appeared 2 /mnt/c/"), QStringLiteral("refreshed 2 /mnt/c/")}));
    QCOMPARE(m_scanner->drives().at(1).label, Low.label);
    QVERIFY(m_scanner->drives().at(1).isLow());
    QCOMPARE(m_scanner->drives().at(1).reply, DriveScanner::Reply::Answering);

    reports.said.clear();
    m_drives.remove(B);
    m_scanner->followMounts();
    QCOMPARE(reports.said, QStringList{QStringLiteral("went 1")});
    QCOMPARE(m_scanner->indexOf(C), 1);
    // A plain tick with nothing changed says nothing.
    reports.said.clear();
    QVERIFY(tickAndSettle());
    QCOMPARE(reports.said, QStringList());
}

// A drive whose question is out across a tick is said stalled, keeps its
// figures, and is said again once it answers.
void TestDriveScanner::stallsAndAnswersAgain()
{
    m_drives.set(A, Ok);
    m_drives.set(B, Other);
    QVERIFY(tickAndSettle());
    Reports reports(*m_scanner);
    m_drives[A].hangs = FakeDriveSource::Query::Listing;
    m_scanner->tick();
    QTRY_COMPARE(m_drives.hungQueries(), 1);
    m_scanner->tick();
    QVERIFY(WaitUntilSettled(*m_scanner, 10000, true));
    QVERIFY2(reports.said.contains(QStringLiteral("stalled 0 /mnt/a/")), qPrintable(reports.said.join(u',')));
    QCOMPARE(m_scanner->drives().at(0).reply, DriveScanner::Reply::Stalled);
    QCOMPARE(m_scanner->drives().at(0).space, (std::optional<SpaceInfo>(SpaceInfo{Ok.total, Ok.free})));
    QCOMPARE(m_scanner->drives().at(1).reply, DriveScanner::Reply::Answering);
    reports.said.clear();
    m_drives.releaseHung();
    QTRY_COMPARE(m_scanner->drives().at(0).reply, DriveScanner::Reply::Answering);
    QCOMPARE(reports.said, QStringList{QStringLiteral("stalled 0 /mnt/a/")});
}

void TestDriveScanner::entryText_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("drivePath");
    QTest::addColumn<std::optional<SpaceInfo>>("space");
    QTest::addColumn<QString>("text");
    QTest::addRow("labelled") << QStringLiteral("Photos") << QStringLiteral("/mnt/photos/")
                              << std::optional(SpaceInfo{1 << 30, 976 * 1024})
                              << QStringLiteral("Photos (/mnt/photos)  (976 KB free)");
    QTest::addRow("the root, no label") << QString() << QStringLiteral("/") << std::optional(SpaceInfo{1 << 30, 0})
                                        << QStringLiteral(" (/)  (0 bytes free)");
    QTest::addRow("never told") << QStringLiteral("Share") << QStringLiteral("/net/share/") << std::optional<SpaceInfo>()
                                << QStringLiteral("Share (/net/share)  (not answering)");
    QTest::addRow("a tab shown as an escape") << QStringLiteral("R&D\tlab") << QStringLiteral("/mnt/x/")
                                              << std::optional(SpaceInfo{1 << 30, 4096})
                                              << QStringLiteral("R&D\\tlab (/mnt/x)  (4 KB free)");
}

void TestDriveScanner::entryText()
{
    QFETCH(QString, label);
    QFETCH(QString, drivePath);
    QFETCH(std::optional<SpaceInfo>, space);
    QFETCH(QString, text);
    QCOMPARE(DriveWords::EntryText(label, drivePath, space), text);
}

// The warning and the tray's notice name a drive as its entry does.
void TestDriveScanner::warningText()
{
    QCOMPARE(DriveWords::WarningText(QStringLiteral("Photos"), QStringLiteral("/mnt/photos/"),
                                     SpaceInfo{Q_INT64_C(1) << 30, 976 * 1024}),
             QStringLiteral("The following disk space is low:\n\nPhotos (/mnt/photos) (1.00 GB total, 976 KB free)\n"));
    QCOMPARE(DriveWords::LowSpaceNotice({}), QString());
    QCOMPARE(DriveWords::LowSpaceNotice({{QStringLiteral("Photos"), QStringLiteral("/mnt/photos/")},
                                         {QString(), QStringLiteral("/")}}),
             QStringLiteral("Low on space: Photos (/mnt/photos),  (/)"));
}

QTEST_GUILESS_MAIN(TestDriveScanner)
#include "tst_drivescanner.moc"
