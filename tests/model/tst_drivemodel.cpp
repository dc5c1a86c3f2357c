// The drive list without a display: the scanner's ticks and mount follows
// replayed through a fake drive source, the list model over it, every change
// checked by Qt's model tester.
#include "drivemodel.h"
#include "drivescanner.h"
#include "drivesource.h"
#include "drivewords.h"
#include "fakedrivesource.h"
#include "modelticks.h"
#include "sizeformat.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {
using namespace SampleDrives;

QString freeText(const FakeDriveSource::Drive &drive)
{
    return QStringLiteral("%1 free").arg(FormatSize(RoundUpTo4KiB(drive.free)));
}
} // namespace

Q_DECLARE_METATYPE(FakeDriveSource::Drive)
Q_DECLARE_METATYPE(FakeDriveSource::Query)
Q_DECLARE_METATYPE(std::optional<SpaceInfo>)

class TestDriveModel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void noDisplay();
    void tickSequence();
    void roles_data();
    void roles();
    void description_data();
    void description();
    void lowSpaceNotice();
    void forecast_data();
    void forecast();
    void rowsInDriveOrderWhateverOrderAnswersCome();
    void listedDriveKeepsItsRowWhileItsRootHangs_data();
    void listedDriveKeepsItsRowWhileItsRootHangs();
    void hungDriveDelaysNoOther();
    void lateAnswersShow_data();
    void lateAnswersShow();
    void followMounts();
    void followedLowDriveTurnsTheImage();
    void checkRoots();
    void goneWhileAsked();
    void oneCallPerPass_data();
    void oneCallPerPass();
    void overdueDriveLeavesTheSharedCall();
    void followOutWhenATickComes();
    void driveMountedOverAnother();

private:
    // Runs the event loop until the last tick is done and no query is out
    // (tickOnly: until the tick is done); false after timeoutMs.
    bool settle(int timeoutMs = 10000, bool tickOnly = false);
    bool tickAndSettle() { m_scanner->tick(); return settle(); }
    QStringList rows() const;
    QVariant roleOf(const QString &drivePath, int role) const;

    FakeDriveSource m_drives;
    std::unique_ptr<DriveScanner> m_scanner;
    std::unique_ptr<DriveModel> m_model;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

void TestDriveModel::init()
{
    m_drives.reset();
    m_scanner = std::make_unique<DriveScanner>();
    m_scanner->setSource(&m_drives);
    m_model = std::make_unique<DriveModel>(m_scanner.get());
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model.get(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void TestDriveModel::cleanup()
{
    m_tester.reset();
    // Hung queries return first, so none outlives the source's drives.
    m_drives.releaseHung();
    QTRY_COMPARE(m_drives.queriesRunning(), 0);
    m_model.reset();
    m_scanner.reset();
}

bool TestDriveModel::settle(int timeoutMs, bool tickOnly)
{
    return WaitUntilSettled(*m_scanner, timeoutMs, tickOnly);
}

QStringList TestDriveModel::rows() const
{
    QStringList paths;
    for (int row = 0; row < m_model->rowCount(); ++row)
        paths << m_model->index(row).data(DriveModel::PathRole).toString();
    return paths;
}

QVariant TestDriveModel::roleOf(const QString &drivePath, int role) const
{
    const int row = m_model->rowOf(drivePath);
    return row < 0 ? QVariant() : m_model->index(row).data(role);
}

// The model and its tests stand on QtCore alone.
void TestDriveModel::noDisplay()
{
    QVERIFY(qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr);
    QVERIFY(qEnvironmentVariableIsEmpty("DISPLAY"));
    QVERIFY(qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
}

void TestDriveModel::tickSequence()
{
    enum Refreshed { NotRefreshed, AllOk, SomeLow };
    struct Step
    {
        int tick;
        std::function<void()> before;
        QStringList rows;     // top to bottom
        QStringList queried;  // drives whose space was asked
        QStringList low;      // driveLow signals
        Refreshed refreshed;
    };
    const auto set = [this](const QString &path, const FakeDriveSource::Drive &drive) {
        return [this, path, drive] { m_drives.set(path, drive); };
    };
    const auto nothing = [] {};
    const QList<Step> steps = {
        {1, [&] { m_drives.set(A, Ok); m_drives.set(B, Low); }, {A, B}, {A, B}, {B}, SomeLow},
        // Figures are not asked between refreshing ticks.
        {2, set(B, Recovered), {A, B}, {}, {}, NotRefreshed},
        // A new drive goes last and is refreshed alone; the refresh covers
        // only what was refreshed.
        {3, set(C, Other), {A, B, C}, {C}, {}, AllOk},
        {4, [&] { m_drives.remove(A); }, {B, C}, {}, {}, NotRefreshed},
        {5, nothing, {B, C}, {}, {}, NotRefreshed},
        {6, nothing, {B, C}, {}, {}, NotRefreshed},
        {7, set(B, Low), {B, C}, {}, {}, NotRefreshed},
        // Five ticks after the last refreshing one.
        {8, nothing, {B, C}, {B, C}, {B}, SomeLow},
        // A drive that comes back is listed last.
        {9, set(A, Ok), {B, C, A}, {A}, {}, AllOk},
        {10, nothing, {B, C, A}, {}, {}, NotRefreshed},
        // A root that lists nothing (an empty medium) takes the row away.
        {11, [&] { m_drives[C].listable = false; }, {B, A}, {}, {}, NotRefreshed},
        {12, nothing, {B, A}, {}, {}, NotRefreshed},
        {13, nothing, {B, A}, {}, {}, NotRefreshed},
        // A listed drive's figures are asked with its root check, so C's are
        // asked and not used.
        {14, [&] { m_drives[C].listable = true; }, {B, A, C}, {B, A, C}, {B}, SomeLow},
    };

    QSignalSpy low(m_scanner.get(), &DriveScanner::driveLow);
    QSignalSpy refreshed(m_scanner.get(), &DriveScanner::refreshDone);
    QSignalSpy settled(m_scanner.get(), &DriveScanner::settled);
    for (const Step &step : steps) {
        const QByteArray where = "tick " + QByteArray::number(step.tick);
        step.before();
        m_drives.spaceQueries.clear();
        low.clear();
        refreshed.clear();
        settled.clear();

        QVERIFY2(tickAndSettle(), where.constData());
        QCOMPARE(m_scanner->ticks(), quint64(step.tick));
        QCOMPARE(settled.size(), 1);
        QVERIFY2(rows() == step.rows, QByteArray(where + ": " + rows().join(u',').toUtf8()).constData());
        // The answers come in whatever order the workers finish.
        QStringList queried = m_drives.spaceQueries;
        queried.sort();
        QStringList expected = step.queried;
        expected.sort();
        QVERIFY2(queried == expected, QByteArray(where + ": asked " + queried.join(u',').toUtf8()).constData());
        QStringList lowDrives;
        for (const QList<QVariant> &signal : std::as_const(low))
            lowDrives << signal.at(0).toString();
        QVERIFY2(lowDrives == step.low, QByteArray(where + ": low " + lowDrives.join(u',').toUtf8()).constData());
        if (step.refreshed == NotRefreshed) {
            QVERIFY2(refreshed.isEmpty(), where.constData());
        } else {
            QVERIFY2(refreshed.size() == 1, where.constData());
            QCOMPARE(refreshed.at(0).at(0).toBool(), step.refreshed == AllOk);
        }
    }
    // Between refreshing ticks the figures stay what the last refresh found.
    QCOMPARE(roleOf(B, DriveModel::SpaceRole).value<SpaceInfo>(), (SpaceInfo{Low.total, Low.free}));
}

void TestDriveModel::roles_data()
{
    QTest::addColumn<FakeDriveSource::Drive>("drive");
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("hasSpace");
    QTest::addColumn<bool>("low");
    QTest::addColumn<DriveModel::Reply>("reply");
    QTest::addColumn<QString>("words");

    QTest::addRow("labelled") << Ok << QStringLiteral("Alpha (/mnt/a)  (%1)").arg(freeText(Ok)) << true << false
                              << DriveModel::Reply::Answering << QStringLiteral("40 % used, 57.2 MB free");
    QTest::addRow("low") << Low << QStringLiteral("Beta (/mnt/a)  (%1)").arg(freeText(Low)) << true << true
                         << DriveModel::Reply::Answering << QStringLiteral("99 % used, 980 KB free, low on space");
    FakeDriveSource::Drive failed = Ok;
    failed.spaceQueryFails = true;
    // A failed query is an answer: 0 of 0 bytes, never low.
    QTest::addRow("failed space query") << failed << QStringLiteral("Alpha (/mnt/a)  (0 bytes free)") << true
                                        << false << DriveModel::Reply::Answering << QStringLiteral("0 bytes free");
    FakeDriveSource::Drive unlabelled = Other;
    unlabelled.label.clear();
    QTest::addRow("no label") << unlabelled << QStringLiteral(" (/mnt/a)  (%1)").arg(freeText(Other)) << true
                              << false << DriveModel::Reply::Answering << QStringLiteral("50 % used, 47.7 MB free");
    FakeDriveSource::Drive control = Ok;
    control.label = QStringLiteral("A\tB\u202e");
    QTest::addRow("control characters shown as escapes")
        << control << QStringLiteral("A\\tB\\u202e (/mnt/a)  (%1)").arg(freeText(Ok)) << true << false
        << DriveModel::Reply::Answering << QStringLiteral("40 % used, 57.2 MB free");
    FakeDriveSource::Drive readOnly = Low;
    readOnly.readOnly = true;
    // Nothing can be freed on it: listed with its figures, never low.
    QTest::addRow("read-only and nearly full") << readOnly << QStringLiteral("Beta (/mnt/a)  (%1)").arg(freeText(Low))
                                               << true << false << DriveModel::Reply::Answering
                                               << QStringLiteral("99 % used, 980 KB free, read-only");
    FakeDriveSource::Drive silent = Low;
    silent.hangs = FakeDriveSource::Query::Space;
    QTest::addRow("space never told") << silent << QStringLiteral("Beta (/mnt/a)  (not answering)") << false
                                      << false << DriveModel::Reply::Silent << QStringLiteral("not answering");
}

void TestDriveModel::roles()
{
    QFETCH(FakeDriveSource::Drive, drive);
    QFETCH(QString, display);
    QFETCH(bool, hasSpace);
    QFETCH(bool, low);
    QFETCH(DriveModel::Reply, reply);
    QFETCH(QString, words);
    m_drives.set(A, drive);
    m_scanner->tick();
    if (drive.hangs != FakeDriveSource::Query::None) {
        // What is still out counts as failed once the next tick comes.
        QTRY_VERIFY(m_drives.hungQueries() == 1);
        m_scanner->tick();
    }
    QVERIFY(settle(10000, true));
    QCOMPARE(rows(), QStringList{A});
    const QModelIndex index = m_model->index(0);
    QCOMPARE(index.data(Qt::DisplayRole).toString(), display);
    QCOMPARE(index.data(DriveModel::PathRole).toString(), A);
    QCOMPARE(index.data(DriveModel::LabelRole).toString(), drive.label);
    QCOMPARE(index.data(DriveModel::SpaceRole).isValid(), hasSpace);
    if (hasSpace && !drive.spaceQueryFails)
        QCOMPARE(index.data(DriveModel::SpaceRole).value<SpaceInfo>(), (SpaceInfo{drive.total, drive.free, drive.readOnly}));
    QCOMPARE(index.data(DriveModel::LowRole).toBool(), low);
    QCOMPARE(index.data(DriveModel::ReplyRole).value<DriveModel::Reply>(), reply);
    QCOMPARE(index.data(DriveModel::AnsweringRole).toBool(), reply == DriveModel::Reply::Answering);
    QCOMPARE(index.data(Qt::AccessibleDescriptionRole).toString(), words);
    QCOMPARE(m_scanner->label(A), drive.label);
}

void TestDriveModel::description_data()
{
    QTest::addColumn<std::optional<SpaceInfo>>("space");
    QTest::addColumn<DriveModel::Reply>("reply");
    QTest::addColumn<QString>("words");

    constexpr qint64 GiB = Q_INT64_C(1) << 30;
    using Reply = DriveModel::Reply;
    QTest::addRow("half used") << std::optional(SpaceInfo{GiB, GiB / 2}) << Reply::Answering
                               << QStringLiteral("50 % used, 512.0 MB free");
    QTest::addRow("low, 976 KB free") << std::optional(SpaceInfo{GiB, 976 * 1024}) << Reply::Answering
                                      << QStringLiteral("99 % used, 976 KB free, low on space");
    // The free figure as the entry shows it: rounded up to 4 KiB.
    QTest::addRow("one byte free") << std::optional(SpaceInfo{GiB, 1}) << Reply::Answering
                                   << QStringLiteral("99 % used, 4 KB free, low on space");
    QTest::addRow("full") << std::optional(SpaceInfo{GiB, 0}) << Reply::Answering
                          << QStringLiteral("100 % used, 0 bytes free, low on space");
    QTest::addRow("exactly 5 %% free") << std::optional(SpaceInfo{100000000, 5000000}) << Reply::Answering
                                      << QStringLiteral("95 % used, 4.8 MB free, low on space");
    QTest::addRow("5 %% free but over 5,000,000,000 bytes")
        << std::optional(SpaceInfo{200000000000, 10000000000}) << Reply::Answering
        << QStringLiteral("95 % used, 9.31 GB free");
    QTest::addRow("nothing used") << std::optional(SpaceInfo{GiB, GiB}) << Reply::Answering
                                  << QStringLiteral("0 % used, 1.00 GB free");
    QTest::addRow("failed query: no share to tell") << std::optional(SpaceInfo{0, 0}) << Reply::Answering
                                                    << QStringLiteral("0 bytes free");
    QTest::addRow("stalled, with its last figures") << std::optional(SpaceInfo{GiB, GiB / 2}) << Reply::Stalled
                                                    << QStringLiteral("50 % used, 512.0 MB free, not answering");
    QTest::addRow("stalled and low") << std::optional(SpaceInfo{GiB, 976 * 1024}) << Reply::Stalled
                                     << QStringLiteral("99 % used, 976 KB free, low on space, not answering");
    QTest::addRow("read-only and full") << std::optional(SpaceInfo{GiB, 0, true}) << Reply::Answering
                                        << QStringLiteral("100 % used, 0 bytes free, read-only");
    QTest::addRow("never answered") << std::optional<SpaceInfo>() << Reply::Silent
                                    << QStringLiteral("not answering");
}

void TestDriveModel::description()
{
    QFETCH(std::optional<SpaceInfo>, space);
    QFETCH(DriveModel::Reply, reply);
    QFETCH(QString, words);
    QCOMPARE(DriveWords::Description(space, reply == DriveModel::Reply::Answering ? DriveWords::Answer::Answering
                                                                              : DriveWords::Answer::NotAnswering),
             words);
}

void TestDriveModel::forecast_data()
{
    QTest::addColumn<QList<qint64>>("freeMiB");
    QTest::addColumn<QString>("words");

    // The free space each refreshing tick finds, every fifth tick (15 s).
    QTest::addRow("1 MiB less at each of three refreshes, 16 MiB left")
        << QList<qint64>{19, 18, 17, 16} << QStringLiteral("full in about 4 minutes");
    QTest::addRow("at that pace for an hour") << QList<qint64>{243, 242, 241, 240}
                                              << QStringLiteral("full in about 1 hour");
    QTest::addRow("only two falls so far") << QList<qint64>{19, 18, 17} << QString();
    QTest::addRow("not falling") << QList<qint64>{19, 19, 19, 19} << QString();
    QTest::addRow("room came back") << QList<qint64>{19, 18, 17, 16, 30} << QString();
    QTest::addRow("stopped falling after three falls") << QList<qint64>{19, 18, 17, 16, 16} << QString();
    QTest::addRow("filling too slowly to tell: more than a day")
        << QList<qint64>{9000, 8999, 8998, 8997} << QString();
}

// What the description adds while a drive fills, paced by the refreshes
// themselves: the test's ticks are the only clock.
void TestDriveModel::forecast()
{
    QFETCH(QList<qint64>, freeMiB);
    QFETCH(QString, words);

    constexpr qint64 MiB = 1024 * 1024;
    FakeDriveSource::Drive drive = Ok;
    drive.total = 10000 * MiB;
    for (const qint64 free : freeMiB) {
        drive.free = free * MiB;
        m_drives.set(A, drive);
        for (int tick = 0; tick < DriveScanner::TicksPerRefresh; ++tick)
            QVERIFY(tickAndSettle());
    }
    // No query of its own: one space query per refreshing tick.
    QCOMPARE(m_drives.spaceQueries.size(), freeMiB.size());
    const QString description = roleOf(A, Qt::AccessibleDescriptionRole).toString();
    if (words.isEmpty())
        QVERIFY2(!description.contains(QStringLiteral("full in")), qPrintable(description));
    else
        QVERIFY2(description.endsWith(QStringLiteral(", ") + words), qPrintable(description));
    // The entry's own text stays as it is.
    QVERIFY(!roleOf(A, Qt::DisplayRole).toString().contains(QStringLiteral("full in")));
}

// The low drives named as their entries name them; none low, nothing.
void TestDriveModel::lowSpaceNotice()
{
    m_drives.set(A, Ok);
    QVERIFY(tickAndSettle());
    QCOMPARE(m_scanner->lowSpaceNotice(), QString());
    m_drives.set(B, Low);
    FakeDriveSource::Drive alsoLow = Low;
    alsoLow.label = QStringLiteral("Gamma");
    m_drives.set(C, alsoLow);
    m_scanner->followMounts();
    QTRY_COMPARE(rows(), (QStringList{A, B, C}));
    QCOMPARE(m_scanner->lowSpaceNotice(), QStringLiteral("Low on space: Beta (/mnt/b), Gamma (/mnt/c)"));
    m_drives.set(B, Recovered);
    m_drives.set(C, Recovered);
    // Any TicksPerRefresh ticks in a row hold a refreshing one.
    for (int tick = 0; tick < DriveScanner::TicksPerRefresh; ++tick)
        QVERIFY(tickAndSettle());
    QCOMPARE(m_scanner->lowSpaceNotice(), QString());
}

void TestDriveModel::rowsInDriveOrderWhateverOrderAnswersCome()
{
    FakeDriveSource::Drive slowA = Ok;
    slowA.slow = FakeDriveSource::Query::Space;
    slowA.slowMs = 400;
    FakeDriveSource::Drive slowB = Other;
    slowB.slow = FakeDriveSource::Query::Listing;
    slowB.slowMs = 200;
    m_drives.set(A, slowA);
    m_drives.set(B, slowB);
    m_drives.set(C, Low);
    QSignalSpy inserted(m_model.get(), &DriveModel::rowsInserted);
    QVERIFY(tickAndSettle());
    QCOMPARE(rows(), (QStringList{A, B, C}));
    QCOMPARE(inserted.size(), 3);
    // A drive that comes later goes after those listed, whatever its place
    // in the mount table.
    m_drives.reset();
    m_drives.set(C, Low);
    m_drives.set(A, Ok);
    m_drives.set(B, Other);
    QVERIFY(tickAndSettle());
    QCOMPARE(rows(), (QStringList{A, B, C}));
}

void TestDriveModel::listedDriveKeepsItsRowWhileItsRootHangs_data()
{
    QTest::addColumn<bool>("answeredBefore");
    QTest::addRow("with its last figures") << true;
    QTest::addRow("never answered: not answering") << false;
}

// A share whose server stops answering every call, stat included: the root
// check, the figures and the label all hang. It stays listed, with what it
// last told, for as long as it stays mounted (25 ticks: over a minute of
// the real timer), and the other drives go on.
void TestDriveModel::listedDriveKeepsItsRowWhileItsRootHangs()
{
    QFETCH(bool, answeredBefore);
    FakeDriveSource::Drive share = Low;
    if (!answeredBefore)
        share.hangs = FakeDriveSource::Query::Volume;
    m_drives.set(A, share);
    m_drives.set(B, Ok);
    m_scanner->tick();
    if (!answeredBefore) {
        QTRY_COMPARE(m_drives.hungQueries(), 2);
        m_scanner->tick();
    }
    QVERIFY(settle(10000, true));
    QCOMPARE(rows(), (QStringList{A, B}));
    const QVariant spaceBefore = roleOf(A, DriveModel::SpaceRole);
    QCOMPARE(spaceBefore.isValid(), answeredBefore);

    m_drives[A].hangs = FakeDriveSource::Query::Every;
    QSignalSpy removed(m_model.get(), &DriveModel::rowsRemoved);
    qint64 lastAskedFree = -1;
    for (int tick = 0; tick < 25; ++tick) {
        m_drives[B].free = Ok.free - tick * 4096;
        m_drives.spaceQueries.clear();
        m_scanner->tick();
        // Everything but A's hung calls answers; the tick waits for A's root
        // check until the next tick comes.
        QTRY_COMPARE(m_scanner->queriesOut(), m_drives.hungQueries());
        QCOMPARE(rows(), (QStringList{A, B}));
        if (m_drives.spaceQueries.contains(B))
            lastAskedFree = m_drives[B].free;
    }
    // A root check already out from an earlier tick holds no tick up.
    QVERIFY(m_scanner->isSettled());
    QCOMPARE(removed.size(), 0);
    QCOMPARE(roleOf(A, DriveModel::SpaceRole), spaceBefore);
    QCOMPARE(roleOf(A, DriveModel::ReplyRole).value<DriveModel::Reply>(),
             answeredBefore ? DriveModel::Reply::Stalled : DriveModel::Reply::Silent);
    QCOMPARE(roleOf(A, DriveModel::FreeTextRole).toString(),
             answeredBefore ? freeText(Low) : QStringLiteral("not answering"));
    QCOMPARE(roleOf(A, Qt::AccessibleDescriptionRole).toString(),
             answeredBefore ? QStringLiteral("99 % used, 980 KB free, low on space, not answering")
                            : QStringLiteral("not answering"));
    // B was refreshed every fifth tick all along.
    QVERIFY(lastAskedFree < Ok.free - 15 * 4096);
    QCOMPARE(roleOf(B, DriveModel::SpaceRole).value<SpaceInfo>().free, lastAskedFree);
    QCOMPARE(roleOf(B, DriveModel::ReplyRole).value<DriveModel::Reply>(), DriveModel::Reply::Answering);
    // Asked once, not again while out.
    QCOMPARE(m_drives.listings(A), answeredBefore ? 2 : 3);

    // The server comes back, and the root lists nothing now: the row goes.
    m_drives[A].listable = false;
    m_drives.releaseHung();
    QTRY_COMPARE(m_scanner->queriesOut(), 0);
    QVERIFY(tickAndSettle());
    QCOMPARE(rows(), QStringList{B});
}

void TestDriveModel::hungDriveDelaysNoOther()
{
    FakeDriveSource::Drive hung = Ok;
    hung.hangs = FakeDriveSource::Query::Every;
    m_drives.set(A, hung);
    m_drives.set(B, Other);
    m_scanner->tick();
    // B is listed without waiting for A's root check, which is still out.
    QTRY_COMPARE(rows(), QStringList{B});
    QVERIFY(!m_scanner->isSettled());
    // The next tick gives A up: a new drive whose root never answered is not listed.
    m_scanner->tick();
    QVERIFY(settle(10000, true));
    QCOMPARE(rows(), QStringList{B});
    QCOMPARE(m_scanner->queriesOut(), 1);
}

void TestDriveModel::lateAnswersShow_data()
{
    QTest::addColumn<FakeDriveSource::Query>("hangs");
    QTest::addColumn<int>("hungQueries");
    QTest::addRow("space late") << FakeDriveSource::Query::Space << 1;
    // The label's late answer may come after the figures': the drive is
    // still low once, not once per answer.
    QTest::addRow("space and label late") << FakeDriveSource::Query::Volume << 2;
}

void TestDriveModel::lateAnswersShow()
{
    QFETCH(FakeDriveSource::Query, hangs);
    QFETCH(int, hungQueries);
    m_drives.set(A, Ok);
    QVERIFY(tickAndSettle());
    for (int tick = 0; tick < DriveScanner::TicksPerRefresh - 1; ++tick)
        QVERIFY(tickAndSettle());
    // The refreshing tick's queries outlast it.
    m_drives.set(A, Low);
    m_drives[A].hangs = hangs;
    m_scanner->tick();
    QTRY_COMPARE(m_drives.hungQueries(), hungQueries);
    m_scanner->tick();
    QVERIFY(settle(10000, true));
    QCOMPARE(roleOf(A, DriveModel::ReplyRole).value<DriveModel::Reply>(), DriveModel::Reply::Stalled);
    QCOMPARE(roleOf(A, DriveModel::SpaceRole).value<SpaceInfo>(), (SpaceInfo{Ok.total, Ok.free}));

    QSignalSpy changed(m_model.get(), &DriveModel::dataChanged);
    QSignalSpy low(m_scanner.get(), &DriveScanner::driveLow);
    QSignalSpy refreshed(m_scanner.get(), &DriveScanner::refreshDone);
    m_drives.releaseHung();
    QVERIFY(settle());
    QCOMPARE(roleOf(A, DriveModel::SpaceRole).value<SpaceInfo>(), (SpaceInfo{Low.total, Low.free}));
    QCOMPARE(roleOf(A, DriveModel::LabelRole).toString(), Low.label);
    QCOMPARE(roleOf(A, DriveModel::ReplyRole).value<DriveModel::Reply>(), DriveModel::Reply::Answering);
    QVERIFY(!changed.isEmpty());
    QCOMPARE(low.size(), 1);
    QCOMPARE(refreshed.size(), 1);
    QCOMPARE(refreshed.at(0).at(0).toBool(), false);
}

void TestDriveModel::followMounts()
{
    // Before the first tick the list stays empty.
    m_drives.set(A, Ok);
    m_scanner->followMounts();
    QVERIFY(settle());
    QCOMPARE(m_model->rowCount(), 0);

    QVERIFY(tickAndSettle());
    QCOMPARE(rows(), QStringList{A});
    m_drives.spaceQueries.clear();
    m_drives.set(B, Other);
    m_scanner->followMounts();
    QTRY_COMPARE(rows(), (QStringList{A, B}));
    QCOMPARE(roleOf(B, Qt::DisplayRole).toString(), QStringLiteral("Gamma (/mnt/b)  (%1)").arg(freeText(Other)));
    // Only the new drive was asked; the follow is no tick.
    QCOMPARE(m_drives.spaceQueries, QStringList{B});
    QCOMPARE(m_scanner->ticks(), quint64(1));

    // A drive that leaves the mount table leaves the list at once.
    m_drives.remove(A);
    m_scanner->followMounts();
    QCOMPARE(rows(), QStringList{B});
    // A new drive whose root lists nothing is not listed.
    FakeDriveSource::Drive empty = Ok;
    empty.listable = false;
    m_drives.set(C, empty);
    m_scanner->followMounts();
    QTRY_COMPARE(m_drives.listings(C), 1);
    QVERIFY(settle());
    QCOMPARE(rows(), QStringList{B});
}

void TestDriveModel::followedLowDriveTurnsTheImage()
{
    m_drives.set(A, Ok);
    QVERIFY(tickAndSettle());
    QSignalSpy refreshed(m_scanner.get(), &DriveScanner::refreshDone);
    QSignalSpy low(m_scanner.get(), &DriveScanner::driveLow);
    m_drives.set(B, Low);
    m_scanner->followMounts();
    QTRY_COMPARE(rows(), (QStringList{A, B}));
    QCOMPARE(low.size(), 1);
    QCOMPARE(low.at(0).at(0).toString(), B);
    QCOMPARE(refreshed.size(), 1);
    QCOMPARE(refreshed.at(0).at(0).toBool(), false);
}

void TestDriveModel::checkRoots()
{
    m_drives.set(A, Ok);
    m_drives.set(B, Other);
    QVERIFY(tickAndSettle());
    m_drives.spaceQueries.clear();
    // B's medium left while the drive stays: its root is checked at once,
    // and only its.
    m_drives[B].listable = false;
    m_scanner->checkRoots({B});
    QTRY_COMPARE(rows(), QStringList{A});
    QCOMPARE(m_drives.listings(A), 1);
    QCOMPARE(m_drives.listings(B), 2);
    // A root that still lists keeps its row, and nothing is refreshed.
    m_scanner->checkRoots({A});
    QTRY_COMPARE(m_drives.listings(A), 2);
    QVERIFY(settle());
    QCOMPARE(rows(), QStringList{A});
    QVERIFY(m_drives.spaceQueries.isEmpty());
}

// A drive unmounted while its queries wait for a thread takes them along.
void TestDriveModel::goneWhileAsked()
{
    FakeDriveSource::Drive hung = Ok;
    hung.hangs = FakeDriveSource::Query::Space;
    m_drives.set(A, hung);
    m_drives.set(B, Ok);
    m_scanner->tick();
    QTRY_COMPARE(m_drives.hungQueries(), 1);
    QTRY_COMPARE(rows(), QStringList{B});
    m_drives.remove(A);
    m_scanner->followMounts();
    m_scanner->tick();
    QVERIFY(settle(10000, true));
    QCOMPARE(rows(), QStringList{B});
    // Only the hung call is left; nothing of A waits to start.
    QCOMPARE(m_scanner->queriesOut(), 1);
    m_drives.releaseHung();
    QVERIFY(settle());
    QCOMPARE(rows(), QStringList{B});
}

void TestDriveModel::oneCallPerPass_data()
{
    QTest::addColumn<int>("drives");
    QTest::addRow("1 drive") << 1;
    QTest::addRow("4 drives") << 4;
    QTest::addRow("200 drives") << 200;
}

// However many healthy drives there are, a pass is one call to the workers,
// refreshing or not, and one thread answers it.
void TestDriveModel::oneCallPerPass()
{
    QFETCH(int, drives);
    for (int i = 0; i < drives; ++i)
        m_drives.set(QStringLiteral("/mnt/d%1/").arg(i), i % 7 == 3 ? Low : Ok);
    for (int tick = 1; tick <= 2 * DriveScanner::TicksPerRefresh; ++tick) {
        const quint64 before = m_scanner->callsAsked();
        m_drives.spaceQueries.clear();
        QVERIFY(tickAndSettle());
        QCOMPARE(m_model->rowCount(), drives);
        const bool refreshing = tick % DriveScanner::TicksPerRefresh == 1;
        QCOMPARE(m_drives.spaceQueries.size(), refreshing ? drives : 0);
        QCOMPARE(m_scanner->callsAsked(), before + 1);
    }
    QCOMPARE(m_scanner->threadCount(), 1);
    // A drive mounted meanwhile is one call more.
    m_drives.set(QStringLiteral("/mnt/new/"), Other);
    const quint64 before = m_scanner->callsAsked();
    m_scanner->followMounts();
    QTRY_COMPARE(m_model->rowCount(), drives + 1);
    QCOMPARE(m_scanner->callsAsked(), before + 1);
}

// A drive that holds the shared call (a share slow to answer) is left there:
// the drives after it are listed at once, within the same tick, and it is
// listed once it answers; from then on it is asked on its own, one call per
// question, and the others still share one.
void TestDriveModel::overdueDriveLeavesTheSharedCall()
{
    FakeDriveSource::Drive slow = Ok;
    slow.slow = FakeDriveSource::Query::Listing;
    slow.slowMs = 3 * int(DriveScanner::OverdueAfter.count());
    m_drives.set(A, slow);
    m_drives.set(B, Other);
    m_drives.set(C, Low);
    m_scanner->tick();
    // B and C are listed while A's root check is still out: the tick is not
    // settled, and A is not listed, so they did not wait for it.
    QTRY_COMPARE(rows(), (QStringList{B, C}));
    QVERIFY(!m_scanner->isSettled());
    // Its answer still counts for this tick: it goes before the drives after it.
    QVERIFY(settle());
    QCOMPARE(rows(), (QStringList{A, B, C}));
    QCOMPARE(roleOf(A, DriveModel::LabelRole).toString(), Ok.label);

    // A plain tick: one shared call and A's root check alone.
    m_drives[A].slow = FakeDriveSource::Query::None;
    quint64 before = m_scanner->callsAsked();
    QVERIFY(tickAndSettle());
    QCOMPARE(m_scanner->callsAsked(), before + 2);
    QCOMPARE(rows(), (QStringList{A, B, C}));
    // A refreshing tick: A's label and figures alone too.
    for (int tick = 2; tick < DriveScanner::TicksPerRefresh; ++tick)
        QVERIFY(tickAndSettle());
    before = m_scanner->callsAsked();
    m_drives.spaceQueries.clear();
    QVERIFY(tickAndSettle());
    QCOMPARE(m_scanner->callsAsked(), before + 4);
    QStringList queried = m_drives.spaceQueries;
    queried.sort();
    QCOMPARE(queried, (QStringList{A, B, C}));
    QCOMPARE(roleOf(A, DriveModel::ReplyRole).value<DriveModel::Reply>(), DriveModel::Reply::Answering);
}

// A tick that comes while a follow of the mount table is still out leaves
// it going: the drive mounted just then is listed without another tick.
void TestDriveModel::followOutWhenATickComes()
{
    m_drives.set(A, Ok);
    QVERIFY(tickAndSettle());
    FakeDriveSource::Drive mounted = Other;
    mounted.slow = FakeDriveSource::Query::Listing;
    mounted.slowMs = 200;
    m_drives.set(B, mounted);
    m_scanner->followMounts();
    QTRY_COMPARE(m_drives.queriesRunning(), 1);
    const quint64 ticks = m_scanner->ticks();
    m_scanner->tick();
    QTRY_COMPARE(rows(), (QStringList{A, B}));
    QCOMPARE(m_scanner->ticks(), ticks + 1);
    QCOMPARE(roleOf(B, Qt::DisplayRole).toString(), QStringLiteral("Gamma (/mnt/b)  (%1)").arg(freeText(Other)));
    // Only one root check of it was out at a time.
    QVERIFY(settle());
    QCOMPARE(m_drives.listings(B), 1);
}

// Another volume mounted over a listed drive's mount point, and taken away
// again: each time the row shows the volume seen there now, without a tick.
void TestDriveModel::driveMountedOverAnother()
{
    FakeDriveSource::Drive lower = Ok;
    lower.mount = QStringLiteral("7:1 /dev/loop1 /");
    m_drives.set(A, lower);
    m_drives.set(B, Other);
    QVERIFY(tickAndSettle());
    QCOMPARE(roleOf(A, DriveModel::LabelRole).toString(), Ok.label);
    FakeDriveSource::Drive upper = Low;
    upper.mount = QStringLiteral("7:2 /dev/loop2 /");
    QSignalSpy low(m_scanner.get(), &DriveScanner::driveLow);
    const quint64 ticks = m_scanner->ticks();
    for (const FakeDriveSource::Drive &now : {upper, lower}) {
        m_drives.spaceQueries.clear();
        m_drives.set(A, now);
        m_scanner->followMounts();
        QTRY_COMPARE(roleOf(A, DriveModel::LabelRole).toString(), now.label);
        QCOMPARE(roleOf(A, DriveModel::SpaceRole).value<SpaceInfo>(), (SpaceInfo{now.total, now.free}));
        QCOMPARE(rows(), (QStringList{A, B}));
        // Only the drive covered anew was asked.
        QCOMPARE(m_drives.spaceQueries, QStringList{A});
    }
    QCOMPARE(m_scanner->ticks(), ticks);
    QCOMPARE(low.size(), 1);
}

QTEST_GUILESS_MAIN(TestDriveModel)
#include "tst_drivemodel.moc"
