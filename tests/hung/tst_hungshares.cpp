// Many network shares that stop answering at once, as on an office laptop
// that lost its network: the real program in a StatusNotifierItem session,
// its menu read over D-Bus as a host reads it, every second; two local ext4
// drives; FUSE shares listed as sshfs whose statfs, or every call, hangs.
// Throughout, the local drives keep their entries and figures, a drive
// mounted meanwhile is listed within a tick and leaves within one when
// unmounted, and a share that never answered never reads as empty; once the
// shares answer again, every drive is back within two ticks.
#include "drivetexts.h"
#include "fuseshare.h"
#include "helperprocess.h"
#include "loopvolumes.h"
#include "snisession.h"
#include "testparts.h"

#include "sizeformat.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {
// The program's menu refresh: a drive comes and goes with the next tick.
constexpr int Tick = 3000;
// Slack for a loaded machine on top of the program's own intervals.
constexpr int Slack = 2000;

// What a share shows while it answers (hungshare.py: 1 GiB, half free), and
// while its figures were never answered.
QString shareText(const QString &mountPoint)
{
    return QStringLiteral(" (%1)  (%2 free)").arg(mountPoint, FormatSize(RoundUpTo4KiB(Q_INT64_C(131072) * 4096)));
}
QString notAnsweringText(const QString &mountPoint)
{
    return QStringLiteral(" (%1)  (not answering)").arg(mountPoint);
}

void setHang(const FuseShare &share, const QStringList &operations, bool on)
{
    for (const QString &operation : operations) {
        const QString flag = share.control() + QStringLiteral("/hang-") + operation;
        if (on) {
            QFile file(flag);
            file.open(QIODevice::WriteOnly);
        } else {
            QFile::remove(flag);
        }
    }
}

bool enteredHang(const FuseShare &share, const QStringList &operations)
{
    return std::any_of(operations.cbegin(), operations.cend(), [&share](const QString &operation) {
        return QFile::exists(share.control() + QStringLiteral("/entered-") + operation);
    });
}
} // namespace

class TestHungShares : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void sharesHang_data();
    void sharesHang();
    void listedShareStaysWhileHung();

private:
    QStringList menuTexts(const QString &item) const;
    // The local drives' entries as their figures are now.
    QStringList localTexts() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SniSession> m_session;
    std::unique_ptr<LoopVolumes> m_volumes;
    QList<QPair<QString, QString>> m_locals;
    QString m_program;
    QString m_workDir;
    int m_rows = 0;
};

void TestHungShares::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("mounting the test's shares and drives needs root");
    if (!QFile::exists(QStringLiteral("/dev/fuse")))
        QSKIP("no /dev/fuse on this machine");
    // No "_" or "&" in the paths: entry texts read the same in every menu.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kivvle-hung-XXXXXX"));
    QVERIFY(m_dir->isValid());
    // Before any thread starts: other tests' volumes neither show in nor
    // come and go from the drive list, and ours stay ours.
    const QString isolated = LoopVolumes::isolateMounts(
        {m_dir->path(), QFileInfo(QStringLiteral(KIVVLE_HELPER_BIN)).path(), QCoreApplication::applicationDirPath()});
    QVERIFY2(isolated.isEmpty(), qPrintable(isolated));
    m_session = std::make_unique<SniSession>(SniSession::Kind::X11);
    const QString error = m_session->start(m_dir->filePath(QStringLiteral("session")));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    m_volumes = std::make_unique<LoopVolumes>(m_dir->filePath(QStringLiteral("local")));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("local"))));
    for (const QString &label : {QStringLiteral("LocalA"), QStringLiteral("LocalB")}) {
        const QString mountPoint = m_volumes->mount(label);
        QVERIFY2(!mountPoint.isEmpty(), "mkfs.ext4 or mount failed");
        m_locals << qMakePair(label, mountPoint);
    }

    const QString installDir = m_dir->filePath(QStringLiteral("install"));
    m_workDir = m_dir->filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(installDir) && QDir().mkpath(m_workDir));
    m_program = installDir + QStringLiteral("/KivvleHelper");
    QVERIFY(QFile::copy(QStringLiteral(KIVVLE_HELPER_BIN), m_program));
}

void TestHungShares::cleanupTestCase()
{
    // Unmount before the folders go.
    m_volumes.reset();
    m_session.reset();
}

QStringList TestHungShares::localTexts() const
{
    QStringList texts;
    for (const auto &[label, mountPoint] : m_locals)
        texts << DriveEntryText(label, mountPoint);
    return texts;
}

QStringList TestHungShares::menuTexts(const QString &item) const
{
    bool ok = false;
    const QList<Sni::MenuEntry> entries = Sni::menuLayout(m_session->bus(), item, &ok);
    QStringList texts;
    for (const Sni::MenuEntry &entry : entries)
        texts << entry.label;
    return ok ? texts : QStringList{QStringLiteral("<the menu could not be read>")};
}

void TestHungShares::sharesHang_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("operations");
    const QStringList statfs = {QStringLiteral("statfs")};
    const QStringList everyCall = {QStringLiteral("statfs"), QStringLiteral("getattr"), QStringLiteral("opendir"),
                                   QStringLiteral("readdir")};
    for (const int count : {1, 4, 8, 16}) {
        QTest::addRow("%d shares, statfs hangs", count) << count << statfs;
        QTest::addRow("%d shares, every call hangs", count) << count << everyCall;
    }
}

void TestHungShares::sharesHang()
{
    QFETCH(int, count);
    QFETCH(QStringList, operations);
    const bool rootAnswers = !operations.contains(QStringLiteral("opendir"));
    const QString rowDir = m_dir->filePath(QStringLiteral("row%1").arg(++m_rows));

    std::vector<std::unique_ptr<FuseShare>> shares;
    QStringList shareTexts;
    for (int i = 0; i < count; ++i) {
        shares.push_back(std::make_unique<FuseShare>(rowDir + QStringLiteral("/s%1").arg(i)));
        const QString mounted = shares.back()->mount();
        QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
        shareTexts << shareText(shares.back()->mountPoint());
    }
    // Mounted once the others hang, and hung from the start: it never answers.
    FuseShare lateShare(rowDir + QStringLiteral("/late"));
    HelperProcess program(m_program, rowDir + QStringLiteral("/state"), m_workDir, m_session->environment());
    QVERIFY(program.start());
    // Every hang ends, and the program with it, before the shares are
    // unmounted, however the row ends.
    const auto quit = qScopeGuard([&] {
        setHang(lateShare, operations, false);
        for (const auto &share : shares)
            setHang(*share, operations, false);
        program.quit();
    });
    const QString item = m_session->waitForItem(program.process());
    QVERIFY(!item.isEmpty());
    QStringList texts;
    const auto lists = [&texts](const QStringList &wanted) {
        return std::all_of(wanted.cbegin(), wanted.cend(), [&texts](const QString &text) { return texts.contains(text); });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(((texts = menuTexts(item)), lists(localTexts() + shareTexts)),
                              qPrintable(texts.join(u'\n')), 30000);

    for (const auto &share : shares)
        setHang(*share, operations, true);
    setHang(lateShare, operations, true);
    const QString mounted = lateShare.mount();
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));

    // Every second, until each share has met its hang and two ticks more
    // have passed: the local drives stay, nothing reads as empty. Meanwhile
    // a drive comes and goes.
    QElapsedTimer sinceHang;
    sinceHang.start();
    QElapsedTimer allHung;
    QString newMount;
    bool newDriveDone = false;
    while (!allHung.isValid() || allHung.elapsed() < 2 * Tick + Slack) {
        texts = menuTexts(item);
        const QByteArray where = QByteArray::number(sinceHang.elapsed()) + " ms into the hang:\n" + texts.join(u'\n').toUtf8();
        // The local drives stay, and so do the listed shares, with the
        // figures they last gave, even where not even their roots answer.
        QVERIFY2(lists(localTexts() + shareTexts), where.constData());
        for (const QString &text : std::as_const(texts))
            QVERIFY2(!text.contains(QStringLiteral("(0 bytes free)")), where.constData());
        if (!allHung.isValid()
            && std::all_of(shares.cbegin(), shares.cend(),
                           [&operations](const auto &share) { return enteredHang(*share, operations); }))
            allHung.start();
        QVERIFY2(sinceHang.elapsed() < 60000, "the program never met every share's hang");

        if (allHung.isValid() && !newDriveDone) {
            newDriveDone = true;
            newMount = m_volumes->mount(QStringLiteral("LocalNew"));
            QVERIFY(!newMount.isEmpty());
            QElapsedTimer sinceMount;
            sinceMount.start();
            // (Its free space still settles in the first moments after mounting.)
            QTRY_VERIFY2_WITH_TIMEOUT((texts = menuTexts(item)).contains(DriveEntryText(QStringLiteral("LocalNew"), newMount)),
                                      qPrintable(texts.join(u'\n')), Tick + Slack);
            const qint64 listedAfter = sinceMount.restart();
            QVERIFY(m_volumes->unmount(newMount));
            QTRY_VERIFY2_WITH_TIMEOUT(!(texts = menuTexts(item)).join(u'\n').contains(newMount),
                                      qPrintable(texts.join(u'\n')), Tick + Slack);
            qInfo("with %d shares hung: a drive mounted was listed after %lld ms, unmounted gone after %lld ms",
                  count, listedAfter, sinceMount.elapsed());
        }
        QTest::qWait(Tick);
    }
    // A share that never answered says so, when its root answers at all.
    texts = menuTexts(item);
    if (rootAnswers)
        QVERIFY2(texts.contains(notAnsweringText(lateShare.mountPoint())), qPrintable(texts.join(u'\n')));
    else
        QVERIFY2(!texts.join(u'\n').contains(lateShare.mountPoint()), qPrintable(texts.join(u'\n')));

    // The shares answer again: every drive is back, with its figures.
    setHang(lateShare, operations, false);
    for (const auto &share : shares)
        setHang(*share, operations, false);
    QElapsedTimer sinceRelease;
    sinceRelease.start();
    const QStringList all = shareTexts + QStringList{shareText(lateShare.mountPoint())};
    QTRY_VERIFY2_WITH_TIMEOUT(((texts = menuTexts(item)), lists(localTexts() + all)), qPrintable(texts.join(u'\n')),
                              2 * Tick + Slack);
    qInfo("every drive back %lld ms after the shares answered again", sinceRelease.elapsed());
}

// A listed share whose server stopped answering every call, stat included,
// stays listed with its last figures for over a minute (the program gives
// up nothing of it at a tick), and leaves once it is unmounted, still hung.
void TestHungShares::listedShareStaysWhileHung()
{
    const QStringList everyCall = {QStringLiteral("statfs"), QStringLiteral("getattr"), QStringLiteral("opendir"),
                                   QStringLiteral("readdir")};
    const QString rowDir = m_dir->filePath(QStringLiteral("minute"));
    FuseShare share(rowDir + QStringLiteral("/s"));
    const QString mounted = share.mount();
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    const QString text = shareText(share.mountPoint());
    HelperProcess program(m_program, rowDir + QStringLiteral("/state"), m_workDir, m_session->environment());
    QVERIFY(program.start());
    const auto quit = qScopeGuard([&] {
        setHang(share, everyCall, false);
        program.quit();
    });
    const QString item = m_session->waitForItem(program.process());
    QVERIFY(!item.isEmpty());
    QStringList texts;
    // The share with its figures, and the local drives (whose figures still
    // change in their first minutes while ext4 initialises them).
    const auto listsAll = [&] {
        texts = menuTexts(item);
        const QString all = texts.join(u'\n');
        return texts.contains(text) && std::all_of(m_locals.cbegin(), m_locals.cend(), [&all](const auto &local) {
                   return all.contains(local.first + QStringLiteral(" (") + local.second + u')');
               });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(listsAll(), qPrintable(texts.join(u'\n')), 40000);

    setHang(share, everyCall, true);
    QTRY_VERIFY2_WITH_TIMEOUT(enteredHang(share, {QStringLiteral("getattr"), QStringLiteral("opendir")}),
                              "the program never met the hang", 30000);
    QElapsedTimer hung;
    hung.start();
    // Past four refreshing passes, each of which asks the share again.
    while (hung.elapsed() < 63000) {
        const bool listed = listsAll();
        const QByteArray where = QByteArray::number(hung.elapsed()) + " ms into the hang:\n" + texts.join(u'\n').toUtf8();
        QVERIFY2(listed, where.constData());
        QTest::qWait(1000);
    }

    // Unmounted while still hung (lazily, as a user does with a dead share):
    // gone from the mount table, gone from the menu.
    QCOMPARE(QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), share.mountPoint()}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(!(texts = menuTexts(item)).join(u'\n').contains(share.mountPoint()),
                              qPrintable(texts.join(u'\n')), Tick + Slack);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestHungShares test;
    // The minute-long hang runs beside the rest.
    return runTestPart(&test, argc, argv, {QStringLiteral("listedShareStaysWhileHung")});
}

#include "tst_hungshares.moc"
