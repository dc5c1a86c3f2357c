// The Windows program as a Windows user meets it, under Wine (wine64) on a
// real X server with a real tray host: real clicks and keys, drive letters
// mapped to real loop-mounted volumes, the registry, later starts of itself.
//
// Drives of the private prefix (Z:, the Linux root, is taken away):
//   C:  Wine's drive_c, on a tmpfs of the test's own
//   D:  a labelled ext4 volume, "WineData"
//   E:  an empty folder: its root lists nothing, so it is never listed
//   F:, G:  folders with a file; taken away while the program runs
//   L:  a labelled ext4 volume filled to 97 %, "WineLow"
// The program lies in "C:\Program Files\Kivvle Helper", beside a fake
// Kivvle.exe that writes down every start.
#include "launchrecords.h"
#include "testparts.h"
#include "virtualdesktop.h"
#include "winesession.h"
#include "x11input.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

namespace {

int runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Mounts made for the test; every one is undone however the test ends.
class Mounts
{
public:
    ~Mounts() { unmountAll(); }

    bool tmpfs(const QString &dir, const QString &size)
    {
        return QDir().mkpath(dir)
               && add(dir, runTool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                             QStringLiteral("-o"), QStringLiteral("size=") + size,
                                                             QStringLiteral("tmpfs"), dir}));
    }

    // A 16 MiB ext4 volume with 4 KiB blocks (Wine counts space in 4 KiB
    // units) and no blocks kept for root, so free and available agree.
    bool ext4(const QString &image, const QString &dir, const QString &label)
    {
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(16 * 1024 * 1024))
            return false;
        file.close();
        return runTool(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"),
                                                     QStringLiteral("4096"), QStringLiteral("-m"), QStringLiteral("0"),
                                                     QStringLiteral("-L"), label, image})
                   == 0
               && QDir().mkpath(dir)
               && add(dir, runTool(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, dir}));
    }

    void unmountAll()
    {
        while (!m_mounted.isEmpty()) {
            const QString dir = m_mounted.takeLast();
            if (runTool(QStringLiteral("umount"), {dir}) != 0)
                runTool(QStringLiteral("umount"), {QStringLiteral("-l"), dir});
        }
    }

private:
    bool add(const QString &dir, int status)
    {
        if (status == 0)
            m_mounted << dir;
        return status == 0;
    }

    QStringList m_mounted;
};

struct Space
{
    qint64 total = 0;
    qint64 free = 0;
};

// As Windows reports it to the user: all blocks, and those free for the caller.
Space spaceOf(const QString &dir)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(dir).constData(), &info) != 0)
        return {};
    return {qint64(info.f_blocks) * qint64(info.f_frsize), qint64(info.f_bavail) * qint64(info.f_frsize)};
}

bool fillTo(const QString &dir, double freeFraction)
{
    const Space space = spaceOf(dir);
    const qint64 fill = space.free - qint64(double(space.total) * freeFraction);
    QFile file(dir + QStringLiteral("/fill.bin"));
    return fill > 0 && file.open(QIODevice::WriteOnly) && file.resize(0)
           && runTool(QStringLiteral("fallocate"), {QStringLiteral("-l"), QString::number(fill), file.fileName()}) == 0;
}

// Wine reads a volume label from the device only for FAT, ISO 9660 and UDF;
// for other file systems its mount manager takes the label from this file
// at the drive's root.
bool writeWineLabel(const QString &root, const QString &label)
{
    QFile file(root + QStringLiteral("/.windows-label"));
    return file.open(QIODevice::WriteOnly) && file.write(label.toUtf8() + '\n') > 0;
}

bool copyFolder(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList entries = QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString target = to + u'/' + entry.fileName();
        if (entry.isDir() ? !copyFolder(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

bool looksRed(const QColor &colour)
{
    return colour.isValid() && colour.red() > colour.green() + 20 && colour.red() > colour.blue() + 20;
}

QString describe(const QColor &colour)
{
    return QStringLiteral("rgb(%1, %2, %3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
}

const QString HelperExe = QStringLiteral("KivvleHelper.exe");

// The mean colour of the part of a window that another one does not cover,
// as the screen shows it: an open menu lies over the lower half of the icon.
QColor uncoveredColour(const QString &window, const QString &over)
{
    const QImage screen = QImage::fromData(VirtualDesktop::run(
        QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")}));
    const QRect area = X11Input().windowGeometry(window);
    const QRect covered = X11Input().windowGeometry(over);
    qint64 red = 0, green = 0, blue = 0, count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (covered.contains(x, y) || !screen.valid(x, y))
                continue;
            const QRgb pixel = screen.pixel(x, y);
            red += qRed(pixel);
            green += qGreen(pixel);
            blue += qBlue(pixel);
            ++count;
        }
    }
    if (count == 0)
        return {};
    return QColor(int(red / count), int(green / count), int(blue / count));
}

// Every file and folder below dir, as paths relative to it.
QStringList listing(const QString &dir)
{
    QStringList all;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all << QDir(dir).relativeFilePath(it.next());
    all.sort();
    return all;
}

} // namespace

class TestWineDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void quitWithoutInstance();
    void inProcess();
    void launches_data();
    void launches();
    void warningsFromRegistry();
    void handOffSwitchesWarningsOn();
    void balloonClickStartsKivvle();
    void frozenInstance();
    void copyElsewhereRunsItsOwn();
    void killedInstanceDoesNotBlock();
    void profileHoldsNothing();
    void trayComesBack();
    void earlyMenu();
    void menuStaysOpenWhileImageTurns();

private:
    QString helper() const { return m_session->windowsPath(m_installDir + u'/' + HelperExe); }
    int tool(const QStringList &arguments) const;
    int handOff(const QString &program, const QStringList &arguments, qint64 *elapsedMs = nullptr) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<Mounts> m_mounts;
    std::unique_ptr<WineSession> m_session;
    QString m_installDir;
    QString m_workDir;
    QString m_recordPath;
    QString m_dataRoot;
    QString m_lowRoot;
    // The program the rows of launches() share, while it runs.
    std::unique_ptr<WineProgram> m_launching;
    qsizetype m_accounted = 0;
    QElapsedTimer m_sinceStart;
};

void TestWineDesktop::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("loop-mounting the test drives needs root");
    if (WineSession::loader().isEmpty())
        QSKIP("wine64 is not installed (scripts/setup.sh --test installs it)");
    QVERIFY2(QFileInfo::exists(QStringLiteral(KIVVLE_WINDOWS_BIN "/") + HelperExe),
             "no Windows build: run scripts/build-windows.sh");

    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_desktop = std::make_unique<VirtualDesktop>();
    // A tray of fixed width, at a fixed place. Wine's explorer.exe mirrors
    // the tray's X windows when it docks an icon, and gives the mirror of
    // its top-level window an X window of its own; that window's
    // ConfigureNotify, carrying the tray's size from the moment of docking,
    // can come after the tray's own one as the tray grows round the new
    // icon. Wine then takes the tray to be its old 2 px and clips the icon
    // to that: it is never painted and its clicks are dropped, until the
    // tray moves again. Room for the two icons of copyElsewhereRunsItsOwn.
    const QString error = m_desktop->start(24, 64);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    m_mounts = std::make_unique<Mounts>();
    // C: is drive_c: on a small tmpfs of our own its space does not depend
    // on the machine's disks.
    const QString wineDir = m_dir->filePath(QStringLiteral("wine"));
    QVERIFY(m_mounts->tmpfs(wineDir, QStringLiteral("1g")));
    m_dataRoot = m_dir->filePath(QStringLiteral("data"));
    m_lowRoot = m_dir->filePath(QStringLiteral("low"));
    QVERIFY(m_mounts->ext4(m_dir->filePath(QStringLiteral("data.img")), m_dataRoot, QStringLiteral("WineData")));
    QVERIFY(m_mounts->ext4(m_dir->filePath(QStringLiteral("low.img")), m_lowRoot, QStringLiteral("WineLow")));
    QVERIFY(writeWineLabel(m_dataRoot, QStringLiteral("WineData")));
    QVERIFY(writeWineLabel(m_lowRoot, QStringLiteral("WineLow")));
    // Half full: its gauge has a green bar to look at.
    QVERIFY(fillTo(m_dataRoot, 0.5));
    QVERIFY(fillTo(m_lowRoot, 0.03));
    const QString emptyRoot = m_dir->filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(emptyRoot));
    QStringList plainRoots;
    for (const QString &name : {QStringLiteral("plainF"), QStringLiteral("plainG")}) {
        const QString root = m_dir->filePath(name);
        QVERIFY(QDir().mkpath(root));
        QFile file(root + QStringLiteral("/readme.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("plain\n") > 0);
        plainRoots << root;
    }

    m_session = std::make_unique<WineSession>(wineDir);
    const QString created = m_session->create();
    QVERIFY2(created.isEmpty(), qPrintable(created));
    QVERIFY(m_session->mapDrive(u'd', m_dataRoot, QString::fromLocal8Bit(QStorageInfo(m_dataRoot).device())));
    QVERIFY(m_session->mapDrive(u'e', emptyRoot));
    QVERIFY(m_session->mapDrive(u'f', plainRoots.at(0)));
    QVERIFY(m_session->mapDrive(u'g', plainRoots.at(1)));
    QVERIFY(m_session->mapDrive(u'l', m_lowRoot, QString::fromLocal8Bit(QStorageInfo(m_lowRoot).device())));

    // The program's folder, as an installation would have it, with the fake
    // main application beside it.
    m_installDir = m_session->driveC() + QStringLiteral("/Program Files/Kivvle Helper");
    QVERIFY(copyFolder(QStringLiteral(KIVVLE_WINDOWS_BIN), m_installDir));
    QVERIFY(QDir(m_installDir + QStringLiteral("/fake")).removeRecursively());
    QVERIFY(QFile::copy(QStringLiteral(KIVVLE_WINDOWS_BIN "/fake/Kivvle.exe"), m_installDir + QStringLiteral("/Kivvle.exe")));
    m_workDir = m_session->driveC() + QStringLiteral("/work dir");
    QVERIFY(QDir().mkpath(m_workDir));
    m_recordPath = m_session->driveC() + QStringLiteral("/launches.jsonl");
    m_session->setVariable(QStringLiteral("KIVVLE_FAKE_RECORD"), m_session->windowsPath(m_recordPath));
}

void TestWineDesktop::cleanupTestCase()
{
    m_launching.reset();
    m_session.reset();
    // Unmount before the images' folder goes.
    m_mounts.reset();
    m_desktop.reset();
    m_dir.reset();
}

void TestWineDesktop::init()
{
    if (m_launching)
        return;
    QFile::remove(m_recordPath);
    QCOMPARE(tool({QStringLiteral("warning"), QStringLiteral("remove")}), 0);
}

void TestWineDesktop::cleanup()
{
    if (m_launching)
        return;
    // Every Windows process of the prefix ends; letters taken away come back.
    m_session->stopServer();
    QCOMPARE(m_session->processes(), QList<qint64>());
}

int TestWineDesktop::tool(const QStringList &arguments) const
{
    return m_session->run(m_session->windowsPath(m_installDir + QStringLiteral("/kivvle_wine_tool.exe")), arguments);
}

int TestWineDesktop::handOff(const QString &program, const QStringList &arguments, qint64 *elapsedMs) const
{
    QElapsedTimer timer;
    timer.start();
    const int code = m_session->run(program, arguments, nullptr, 60000);
    if (elapsedMs)
        *elapsedMs = timer.elapsed();
    return code;
}

void TestWineDesktop::quitWithoutInstance()
{
    QProcess quit;
    m_session->start(quit, helper(), {QStringLiteral("-q")});
    QVERIFY(quit.waitForStarted(10000));
    // Watch the tray for the whole run: no icon may show, not even briefly.
    int iconsSeen = 0;
    QElapsedTimer running;
    running.start();
    while (!quit.waitForFinished(50) && running.elapsed() < 60000)
        iconsSeen = qMax(iconsSeen, int(WineDesktop::trayIcons().size()));
    QCOMPARE(quit.state(), QProcess::NotRunning);
    QCOMPARE(quit.exitStatus(), QProcess::NormalExit);
    QCOMPARE(quit.exitCode(), 0);
    QCOMPARE(iconsSeen, 0);
    QCOMPARE(WineDesktop::trayIcons().size(), 0);
}

void TestWineDesktop::inProcess()
{
    QCOMPARE(tool({QStringLiteral("warning"), QStringLiteral("true")}), 0);
    QStringList volumes;
    for (const auto &[label, drive, root] : {std::tuple{QStringLiteral("WineData"), QStringLiteral("D:/"), m_dataRoot},
                                             std::tuple{QStringLiteral("WineLow"), QStringLiteral("L:/"), m_lowRoot}}) {
        const Space space = spaceOf(root);
        volumes << QStringLiteral("%1|%2|%3|%4").arg(label, drive).arg(space.total).arg(space.free);
    }
    m_session->setVariable(QStringLiteral("KIVVLE_WINE_DRIVES"), QStringLiteral("C:/,D:/,F:/,G:/,L:/"));
    m_session->setVariable(QStringLiteral("KIVVLE_WINE_VOLUMES"), volumes.join(u';'));
    m_session->setVariable(QStringLiteral("KIVVLE_WINE_LOW"), QStringLiteral("L:/"));
    m_session->setVariable(QStringLiteral("KIVVLE_WINE_REMOVE"), QStringLiteral("G:"));
    // Under Wine the Windows test's console output does not arrive; it logs to a file.
    const QString log = m_session->driveC() + QStringLiteral("/tst_wine_helperapp.txt");
    const int status = m_session->run(m_session->windowsPath(m_installDir + QStringLiteral("/tst_wine_helperapp.exe")),
                                      {QStringLiteral("-o"), m_session->windowsPath(log) + QStringLiteral(",txt")},
                                      nullptr, 240000);
    QFile results(log);
    QVERIFY2(results.open(QIODevice::ReadOnly), "tst_wine_helperapp wrote no results");
    const QByteArray text = results.readAll();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    QCOMPARE(status, 0);
}

void TestWineDesktop::launches_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("menuKeys");
    QTest::addColumn<QString>("takeAway");
    QTest::addColumn<QList<QStringList>>("expected");
    QTest::addColumn<bool>("ends");

    // The rows run in this order against one running program; "Quit" ends it.
    // Menu: C:, D:, F:, G:, L: (E: lists nothing), then "Preferences..." and "Quit".
    const QList<QStringList> none;
    const auto pick = [](int down) {
        QStringList keys;
        for (int i = 0; i < down; ++i)
            keys << QStringLiteral("Down");
        return keys << QStringLiteral("Return");
    };
    QTest::addRow("left click") << QStringLiteral("1") << QStringList() << QString() << QList<QStringList>{{}} << false;
    // Nothing to wait for: a launch of its own would turn up among the next rows' records.
    QTest::addRow("middle click") << QStringLiteral("2") << QStringList() << QString() << none << false;
    QTest::addRow("right click, Escape") << QStringLiteral("3") << QStringList{QStringLiteral("Escape")} << QString()
                                         << none << false;
    QTest::addRow("first entry") << QStringLiteral("3") << pick(1) << QString()
                                 << QList<QStringList>{{QStringLiteral("-d C:/")}} << false;
    QTest::addRow("second entry, the labelled volume")
        << QStringLiteral("3") << pick(2) << QString() << QList<QStringList>{{QStringLiteral("-d D:/")}} << false;
    QTest::addRow("third entry, after the empty E:")
        << QStringLiteral("3") << pick(3) << QString() << QList<QStringList>{{QStringLiteral("-d F:/")}} << false;
    QTest::addRow("third entry once F: is taken away")
        << QStringLiteral("3") << pick(3) << QStringLiteral("F:") << QList<QStringList>{{QStringLiteral("-d G:/")}}
        << false;
    QTest::addRow("Preferences...") << QStringLiteral("3")
                                    << QStringList{QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")}
                                    << QString() << QList<QStringList>{{QStringLiteral("-p")}} << false;
    QTest::addRow("Quit") << QStringLiteral("3") << QStringList{QStringLiteral("Up"), QStringLiteral("Return")}
                          << QString() << QList<QStringList>{{QStringLiteral("-q")}} << true;
}

void TestWineDesktop::launches()
{
    QFETCH(QString, button);
    QFETCH(QStringList, menuKeys);
    QFETCH(QString, takeAway);
    QFETCH(QList<QStringList>, expected);
    QFETCH(bool, ends);

    // One program for all rows: started by the first, ended by "Quit".
    std::unique_ptr<WineProgram> &program = m_launching;
    qsizetype &accounted = m_accounted;
    if (!program) {
        accounted = 0;
        program = std::make_unique<WineProgram>(*m_session, helper(), QStringList(), m_workDir);
        QVERIFY2(program->startAndDock(), "the tray icon did not dock");
        m_sinceStart.start();
        // trayer moves round an icon that has just docked, and a click then
        // can miss it: the first click waits until the tray keeps still.
        QVERIFY2(m_desktop->waitForTrayAtRest(), "the tray kept changing");
    }
    auto stop = qScopeGuard([&] {
        if (QTest::currentTestFailed() || ends)
            program.reset();
    });
    QVERIFY2(program->process().state() == QProcess::Running, "the program is not running");

    if (!takeAway.isEmpty()) {
        QCOMPARE(tool({QStringLiteral("remove-drive"), takeAway}), 0);
        // The next tick, at most 3 s away, drops its entry.
        QTest::qWait(3000 + 1000);
    }
    if (!menuKeys.isEmpty() && m_sinceStart.elapsed() < 4000) {
        // The drive entries come with the first tick, three seconds after start.
        QTest::qWait(int(4000 - m_sinceStart.elapsed()));
    }
    const QStringList windowsBefore = WineDesktop::programWindows(HelperExe);
    WineDesktop::click(program->icon(), button);
    if (!menuKeys.isEmpty()) {
        QStringList menus;
        QTRY_VERIFY2_WITH_TIMEOUT(!(menus = WineDesktop::programWindows(HelperExe)).isEmpty() && menus != windowsBefore,
                                  "the menu did not open", 10000);
        WineDesktop::keys(menuKeys);
        QTRY_VERIFY2_WITH_TIMEOUT(WineDesktop::programWindows(HelperExe) == windowsBefore, "the menu did not close", 10000);
    }
    if (ends) {
        QVERIFY2(program->waitForExit(), "the program did not end");
        QCOMPARE(program->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!WineDesktop::trayIcons().contains(program->icon()), 10000);
    }

    // Records are read from where the earlier rows' expected ones end, so a
    // stray launch of an earlier row fails the row that sees it.
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_recordPath).size() >= accounted + expected.size(), 15000);
    if (ends) {
        // Late starts of the main program would still write; give them the time to.
        QTest::qWait(2000);
    }
    const QList<LaunchRecord> records = readLaunchRecords(m_recordPath).mid(accounted);
    accounted += expected.size();
    QCOMPARE(launchedArguments(records), expected);
    const QString fake = m_session->windowsPath(m_installDir + QStringLiteral("/Kivvle.exe"));
    for (const LaunchRecord &record : records) {
        // The folder has a blank; the program's path stays one piece.
        QVERIFY2(record.commandLine.startsWith(u'"' + fake + u'"'), qPrintable(record.commandLine));
        QCOMPARE(record.workingDirectory, m_session->windowsPath(m_workDir));
    }
}

void TestWineDesktop::warningsFromRegistry()
{
    QCOMPARE(tool({QStringLiteral("warning"), QStringLiteral("true")}), 0);
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Ardentile");
    const QString before = m_session->exportKey(key);
    QVERIFY2(before.contains(QLatin1String("[HKEY_CURRENT_USER\\Software\\Ardentile\\Kivvle\\Application]")),
             qPrintable(before));

    BalloonWatch balloons;
    WineProgram program(*m_session, helper(), {}, m_workDir);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");
    QElapsedTimer running;
    running.start();

    // The first refresh (3 s after start) warns about L: with a balloon and
    // turns the tray image red.
    const QColor docked = VirtualDesktop::meanColour(program.icon());
    QColor colour;
    QTRY_COMPARE_WITH_TIMEOUT(balloons.count(), 1, 20000);
    // Wine repaints the docked icon on its own time: on a loaded machine it
    // has come well after the balloon.
    QTRY_VERIFY2_WITH_TIMEOUT(looksRed(colour = VirtualDesktop::meanColour(program.icon())),
                              qPrintable(describe(colour) + QStringLiteral(" of ") + program.icon()
                                         + QStringLiteral(" (docked: ") + describe(docked)
                                         + QStringLiteral("); icons now: ") + WineDesktop::trayIcons().join(u' ')
                                         + (VirtualDesktop::screenshot(QStringLiteral(KIVVLE_ARTEFACT_DIR
                                                                                      "/warningImage.png"))
                                                ? QStringLiteral("; screenshot warningImage.png")
                                                : QString())),
                              30000);

    // The next refreshing pass, 15 s later, finds L: still low and stays
    // quiet: watch until a balloon of that pass would have shown.
    QTest::qWait(qMax<qint64>(0, 3000 + 15000 + 5000 - running.elapsed()));
    QCOMPARE(balloons.count(), 1);

    // Off and on again from later starts: L: is warned about again.
    QCOMPARE(handOff(helper(), {QStringLiteral("-w"), QStringLiteral("0")}), 0);
    QCOMPARE(handOff(helper(), {QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(balloons.count(), 2, 25000);

    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
    // It only reads the setting.
    QCOMPARE(m_session->exportKey(key), before);
}

// Windows' shell opens what a balloon is about when it is clicked; so does
// the warning: Kivvle on the drive it names, as that drive's menu entry does.
// Wine's tray draws the balloon but tells the program nothing of a click on
// it (it only hides it), so the shell's notice of the click comes from the
// tool, once the balloon shows.
void TestWineDesktop::balloonClickStartsKivvle()
{
    QCOMPARE(tool({QStringLiteral("warning"), QStringLiteral("true")}), 0);
    WineProgram program(*m_session, helper(), {}, m_workDir);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");

    // The first refresh (3 s after start) warns about L:; Wine shows the
    // balloon a few seconds after the program asks for it.
    QStringList balloons;
    QTRY_VERIFY2_WITH_TIMEOUT((balloons = WineDesktop::balloons()).size() == 1, "no balloon", 25000);
    QCOMPARE(readLaunchRecords(m_recordPath).size(), 0);
    // A real click hides it.
    WineDesktop::click(balloons.constFirst(), QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(WineDesktop::balloons().isEmpty(), 10000);
    QCOMPARE(tool({QStringLiteral("balloon-click")}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(!readLaunchRecords(m_recordPath).isEmpty(), "a click on the balloon started nothing",
                              15000);
    // Late starts would still write; give them the time to.
    QTest::qWait(2000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_recordPath)), QList<QStringList>{{QStringLiteral("-d L:/")}});

    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
}

void TestWineDesktop::handOffSwitchesWarningsOn()
{
    // No setting: warnings are off from the start.
    BalloonWatch balloons;
    WineProgram program(*m_session, helper(), {}, m_workDir);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");
    QElapsedTimer running;
    running.start();
    // The first refresh shows the warning image for the low drive, and no balloon.
    QColor colour;
    QTRY_VERIFY2_WITH_TIMEOUT(looksRed(colour = VirtualDesktop::meanColour(program.icon())),
                              qPrintable(describe(colour)), 20000);
    QTest::qWait(qMax<qint64>(0, 3000 + 5000 - running.elapsed()));
    QCOMPARE(balloons.count(), 0);

    // A later start hands "-w 1" over and ends with 0; the instance acts on
    // it at its next refreshing pass.
    QCOMPARE(handOff(helper(), {QStringLiteral("-w"), QStringLiteral("1")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(balloons.count(), 1, 25000);
    QCOMPARE(WineDesktop::trayIcons(), QStringList{program.icon()});

    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(WineDesktop::trayIcons().isEmpty(), 10000);
}

void TestWineDesktop::frozenInstance()
{
    WineProgram program(*m_session, helper(), {}, m_workDir);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");
    QVERIFY(::kill(pid_t(program.pid()), SIGSTOP) == 0);
    auto resume = qScopeGuard([&] { ::kill(pid_t(program.pid()), SIGCONT); });

    // The frozen instance takes the connection but never answers: the later
    // start gives up after its 5 s and says so.
    qint64 elapsed = 0;
    QCOMPARE(handOff(helper(), {QStringLiteral("-w"), QStringLiteral("1")}, &elapsed), 1);
    QVERIFY2(elapsed >= 5000, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
    QCOMPARE(program.process().state(), QProcess::Running);

    // Thawed, it is the instance still.
    resume.dismiss();
    QVERIFY(::kill(pid_t(program.pid()), SIGCONT) == 0);
    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
}

void TestWineDesktop::copyElsewhereRunsItsOwn()
{
    const QString copyDir = m_session->driveC() + QStringLiteral("/Other Copy");
    QVERIFY(copyFolder(m_installDir, copyDir));
    const QString copy = m_session->windowsPath(copyDir + u'/' + HelperExe);
    const auto removeCopy = qScopeGuard([&] { QDir(copyDir).removeRecursively(); });

    WineProgram first(*m_session, helper(), {}, m_workDir);
    QVERIFY2(first.startAndDock(), "the tray icon did not dock");
    WineProgram second(*m_session, copy, {}, m_workDir);
    QVERIFY2(second.startAndDock(), "the copy's tray icon did not dock");
    QCOMPARE(WineDesktop::trayIcons().size(), 2);
    QCOMPARE(first.process().state(), QProcess::Running);

    // Each path's "-q" ends its own instance only.
    QCOMPARE(handOff(copy, {QStringLiteral("-q")}), 0);
    QVERIFY2(second.waitForExit(), "the copy did not end");
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.process().state(), QProcess::Running);
    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(first.waitForExit(), "the program did not end");
    QCOMPARE(first.exitCode(), 0);
}

void TestWineDesktop::killedInstanceDoesNotBlock()
{
    WineProgram killed(*m_session, helper(), {}, m_workDir);
    QVERIFY2(killed.startAndDock(), "the tray icon did not dock");
    QVERIFY(::kill(pid_t(killed.pid()), SIGKILL) == 0);
    QVERIFY(killed.waitForExit());

    // The next start becomes the instance: its own icon docks and it stays.
    WineProgram next(*m_session, helper(), {}, m_workDir);
    QVERIFY2(next.startAndDock(), "the next start did not dock an icon");
    QTest::qWait(2000);
    QCOMPARE(next.process().state(), QProcess::Running);
    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(next.waitForExit(), "the program did not end");
    QCOMPARE(next.exitCode(), 0);
}

void TestWineDesktop::profileHoldsNothing()
{
    // The users' profiles (C:\users\<name>, and Public), as Wine keeps them.
    const QString profiles = m_session->driveC() + QStringLiteral("/users");
    // init() ran a Qt program already, so Wine's own first-start files are there.
    const QStringList before = listing(profiles);
    QVERIFY(!before.isEmpty());
    const auto unchanged = [&](const char *when) {
        const QStringList now = listing(profiles);
        QVERIFY2(now == before, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(when), now.join(u' '))));
    };

    WineProgram first(*m_session, helper(), {}, m_workDir);
    QVERIFY2(first.startAndDock(), "the tray icon did not dock");
    unchanged("while the instance runs");
    QCOMPARE(handOff(helper(), {QStringLiteral("-w"), QStringLiteral("0")}), 0);
    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(first.waitForExit(), "the program did not end");
    QCOMPARE(first.exitCode(), 0);
    unchanged("after -q");

    WineProgram killed(*m_session, helper(), {}, m_workDir);
    QVERIFY2(killed.startAndDock(), "the tray icon did not dock");
    QVERIFY(::kill(pid_t(killed.pid()), SIGKILL) == 0);
    QVERIFY(killed.waitForExit());
    unchanged("after a killed instance");

    // Nothing of the killed one stands in the way; a lone -q then finds nobody.
    WineProgram next(*m_session, helper(), {}, m_workDir);
    QVERIFY2(next.startAndDock(), "the next start did not dock an icon");
    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(next.waitForExit(), "the program did not end");
    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    unchanged("after a lone -q");
}

// Wine's X11 driver docks the icons it shows into a new XEmbed tray itself.
// A restart of Wine's own shell cannot be shown: see docs/testing.md.
void TestWineDesktop::trayComesBack()
{
    WineProgram program(*m_session, helper(), {}, m_workDir);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");
    // A right click opens the program's menu, and Escape closes it.
    const auto menuOpensAndCloses = [](const QString &icon) {
        const QStringList windowsBefore = WineDesktop::programWindows(HelperExe);
        WineDesktop::click(icon, QStringLiteral("3"));
        QStringList menus;
        if (!VirtualDesktop::waitFor([&] {
                return !(menus = WineDesktop::programWindows(HelperExe)).isEmpty() && menus != windowsBefore;
            }, 10000))
            return QStringLiteral("the menu did not open");
        WineDesktop::keys({QStringLiteral("Escape")});
        if (!VirtualDesktop::waitFor([&] { return WineDesktop::programWindows(HelperExe) == windowsBefore; }, 10000))
            return QStringLiteral("the menu did not close");
        return QString();
    };
    // Wine's explorer.exe ends on an X error when it handles a move of a
    // tray window that is gone by then: the tray is killed only once it has
    // settled round the new icon and Wine has caught up with that (it
    // handles the click after every event before it).
    QVERIFY2(m_desktop->waitForTrayAtRest(), "the tray kept changing");
    QString failed = menuOpensAndCloses(program.icon());
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    const QString error = m_desktop->restartTray();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList icons;
    // Wine's explorer docks the icon again once it has seen the new tray;
    // beside a full parallel test run that was seen to take over 30 s.
    const bool docked = VirtualDesktop::waitFor([&] { return (icons = WineDesktop::trayIcons()).size() == 1; }, 90000);
    if (!docked) {
        // What the screen showed instead, and which of Wine's processes
        // still run, for the next one to look at.
        QDir().mkpath(QStringLiteral(KIVVLE_ARTEFACT_DIR));
        VirtualDesktop::screenshot(QStringLiteral(KIVVLE_ARTEFACT_DIR "/trayComesBack.png"));
        QStringList running;
        const QList<qint64> processes = m_session->processes();
        for (const qint64 pid : processes) {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (commandLine.open(QIODevice::ReadOnly))
                running << QString::fromLocal8Bit(commandLine.readAll().replace('\0', ' ')).trimmed();
        }
        QFAIL(qPrintable(QStringLiteral("not docked again; explorer.exe shows: %1; Wine runs: %2")
                             .arg(X11Input().visibleWindows(QStringLiteral("explorer\\.exe")).join(u' '),
                                  running.join(QStringLiteral(", ")))));
    }
    QVERIFY2(icons.first() != program.icon(), "the icon window of the killed tray is still shown");
    QCOMPARE(program.process().state(), QProcess::Running);

    // It is the program's icon: a right click opens its menu.
    failed = menuOpensAndCloses(icons.first());
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    QCOMPARE(handOff(helper(), {QStringLiteral("-q")}), 0);
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(WineDesktop::trayIcons().isEmpty(), 10000);
}

// A right click as soon as the icon has docked opens a menu window of real
// size (no 2 x 2 popup) that the drives join, at most three seconds later
// with the first tick: the same window grows. Under Wine the grown menu then
// closes (Wine's doing, see docs/windows.md); opened again, it holds every
// drive and its entries work by keys.
void TestWineDesktop::earlyMenu()
{
    WineProgram program(*m_session, helper(), {}, m_workDir);
    const QStringList windowsBefore = WineDesktop::programWindows(HelperExe);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");
    QElapsedTimer sinceDock;
    sinceDock.start();
    const auto quit = qScopeGuard([&] {
        if (program.process().state() == QProcess::Running)
            handOff(helper(), {QStringLiteral("-q")});
    });
    // trayer moves round an icon that has just docked, and a click then can miss it.
    QVERIFY2(m_desktop->waitForTrayAtRest(), "the tray kept changing");
    QStringList menus;
    const auto openMenu = [&](const QString &icon) {
        WineDesktop::click(icon, QStringLiteral("3"));
        VirtualDesktop::waitFor([&] {
            menus = WineDesktop::programWindows(HelperExe);
            for (const QString &window : windowsBefore)
                menus.removeAll(window);
            return menus.size() == 1;
        }, 10000);
        return menus.size() == 1 ? menus.constFirst() : QString();
    };
    const auto notOpened = [&] {
        QDir().mkpath(QStringLiteral(KIVVLE_ARTEFACT_DIR));
        VirtualDesktop::screenshot(QStringLiteral(KIVVLE_ARTEFACT_DIR "/earlyMenu.png"));
        return QStringLiteral("the menu did not open; new windows of the program: %1; icons in the tray: %2")
            .arg(menus.join(u' '), WineDesktop::trayIcons().join(u' '));
    };
    const qint64 clickedAfter = sinceDock.elapsed();
    const QString menu = openMenu(program.icon());
    QVERIFY2(!menu.isEmpty(), qPrintable(notOpened()));
    const QRect screen(QPoint(0, 0), X11Input().screenSize());
    const QRect opened = X11Input().windowGeometry(menu);
    QVERIFY2(opened.width() > 40 && opened.height() > 40 && screen.contains(opened),
             qPrintable(QStringLiteral("%1x%2").arg(opened.width()).arg(opened.height())));
    // Off the icon, whose tool tip would show: only keys choose.
    X11Input().movePointer(QPoint(0, screen.bottom()));
    // Five drive entries come with the first tick: the same window grows.
    QRect grown = opened;
    const bool grew = VirtualDesktop::waitFor([&] {
        return (grown = X11Input().windowGeometry(menu)).height() > opened.height();
    }, 15000);
    QVERIFY2(WineDesktop::programWindows(HelperExe).contains(menu), "the menu closed by itself");
    // Wine lists one drive at a time: the rows come one by one, and Wine
    // takes a new size and a new place as two steps. Where it ends up counts.
    if (grew) {
        QElapsedTimer still;
        still.start();
        VirtualDesktop::waitFor([&] {
            const QRect now = X11Input().windowGeometry(menu);
            if (!WineDesktop::programWindows(HelperExe).contains(menu) || now.isEmpty())
                return true;
            if (now != grown) {
                grown = now;
                still.restart();
            }
            return still.elapsed() > 2000;
        }, 30000);
        QVERIFY2(screen.contains(grown), qPrintable(QStringLiteral("%1x%2 at %3,%4, opened at %5,%6")
                                                        .arg(grown.width()).arg(grown.height()).arg(grown.x())
                                                        .arg(grown.y()).arg(opened.x()).arg(opened.y())));
    }
    // Under Wine the menu closes by itself once it has grown: Wine's X11
    // driver makes the active popup a managed window at its first resize,
    // unmapping and mapping it again, which loses the X focus; Wine then
    // gives the foreground to its desktop and Qt closes its popups, with the
    // window unmapped up to 2 s later. Not the program's doing
    // (docs/windows.md); close it here if it is still open. That the tray
    // image turning does not close the menu: menuStaysOpenWhileImageTurns.
    if (WineDesktop::programWindows(HelperExe).contains(menu))
        WineDesktop::keys({QStringLiteral("Escape")});
    QTRY_VERIFY2_WITH_TIMEOUT(!WineDesktop::programWindows(HelperExe).contains(menu), "the menu did not close", 10000);

    // Opened now, it shows every drive: the early menu grew to the same
    // height, or (clicked after the first tick on a loaded machine) had it
    // from the start.
    const QString full = openMenu(program.icon());
    QVERIFY2(!full.isEmpty(), qPrintable(notOpened()));
    const int fullHeight = X11Input().windowGeometry(full).height();
    qInfo("clicked %lld ms after docking; opened %d px high, %s %d px, full %d px", clickedAfter, opened.height(),
          grew ? "grew while open to" : "never grew from", grown.height(), fullHeight);
    QVERIFY2(grew ? grown.height() == fullHeight : opened.height() == fullHeight,
             qPrintable(QStringLiteral("opened %1, then %2, full %3").arg(opened.height()).arg(grown.height()).arg(fullHeight)));
    // From the bottom: "Quit", then "Preferences...".
    qsizetype accounted = readLaunchRecords(m_recordPath).size();
    WineDesktop::keys({QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    QTRY_VERIFY2_WITH_TIMEOUT(!WineDesktop::programWindows(HelperExe).contains(full), "the menu did not close", 10000);
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_recordPath).size() > accounted, 15000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_recordPath).mid(accounted)), QList<QStringList>{{QStringLiteral("-p")}});
    QVERIFY2(!openMenu(program.icon()).isEmpty(), "the menu did not open a third time");
    accounted = readLaunchRecords(m_recordPath).size();
    WineDesktop::keys({QStringLiteral("Up"), QStringLiteral("Return")});
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(readLaunchRecords(m_recordPath).size() > accounted, 15000);
    QCOMPARE(launchedArguments(readLaunchRecords(m_recordPath).mid(accounted)), QList<QStringList>{{QStringLiteral("-q")}});
}

// The tray image turns while the menu is open, both ways: L: stops being low,
// and later turns low again. The menu keeps its size (D:'s entry stays the
// widest), so only the image changes; the same menu window stays open and
// its entries work by keys afterwards.
void TestWineDesktop::menuStaysOpenWhileImageTurns()
{
    struct Step
    {
        const char *name;
        double freeFraction; // of L:, set while the menu is open
        bool red;            // the image it turns to
        QStringList keys;
        QStringList launched;
    };
    // Not low at 8 % free (low is at most 5 %). Either way L: has some
    // hundreds of KB free: its entry's text keeps its length.
    const QList<Step> steps{
        {"turns to the normal image", 0.08, false,
         {QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")}, {QStringLiteral("-p")}},
        {"turns to the warning image", 0.03, true, {QStringLiteral("Up"), QStringLiteral("Return")},
         {QStringLiteral("-q")}},
    };
    const auto setFree = [&](double fraction) {
        QFile::remove(m_lowRoot + QStringLiteral("/fill.bin"));
        return fillTo(m_lowRoot, fraction);
    };
    // The other tests find L: low.
    const auto restore = qScopeGuard([&] { setFree(0.03); });

    WineProgram program(*m_session, helper(), {}, m_workDir);
    const QStringList windowsBefore = WineDesktop::programWindows(HelperExe);
    QVERIFY2(program.startAndDock(), "the tray icon did not dock");
    const auto quit = qScopeGuard([&] {
        if (program.process().state() == QProcess::Running)
            handOff(helper(), {QStringLiteral("-q")});
    });
    // The first refreshing pass has filled the menu once the image is red.
    QColor colour;
    if (!VirtualDesktop::waitFor([&] { return looksRed(colour = VirtualDesktop::meanColour(program.icon())); }, 30000)) {
        QDir().mkpath(QStringLiteral(KIVVLE_ARTEFACT_DIR));
        VirtualDesktop::screenshot(QStringLiteral(KIVVLE_ARTEFACT_DIR "/menuStaysOpenWhileImageTurns.png"));
        QFAIL(qPrintable(QStringLiteral("the image did not turn red: %1; the icon %2, icons in the tray: %3")
                             .arg(describe(colour), program.icon(), WineDesktop::trayIcons().join(u' '))));
    }
    QVERIFY2(m_desktop->waitForTrayAtRest(), "the tray kept changing");

    for (const Step &step : steps) {
        const QString name = QLatin1String(step.name);
        WineDesktop::click(program.icon(), QStringLiteral("3"));
        QStringList menus;
        const bool opened = VirtualDesktop::waitFor([&] {
            menus = WineDesktop::programWindows(HelperExe);
            for (const QString &window : windowsBefore)
                menus.removeAll(window);
            return menus.size() == 1;
        }, 10000);
        QVERIFY2(opened, qPrintable(name + QStringLiteral(": the menu did not open")));
        const QString menu = menus.constFirst();
        const QRect geometry = X11Input().windowGeometry(menu);
        // Off the icon, whose tool tip would show: only keys choose.
        X11Input().movePointer(QPoint(0, X11Input().screenSize().height() - 1));

        QVERIFY2(setFree(step.freeFraction), qPrintable(name));
        // The next refreshing pass, at most 15 s away, turns the image.
        const bool turned = VirtualDesktop::waitFor([&] {
            return looksRed(colour = uncoveredColour(program.icon(), menu)) == step.red;
        }, 40000);
        QVERIFY2(turned, qPrintable(name + QStringLiteral(": the image did not turn: ") + describe(colour)));
        QVERIFY2(WineDesktop::programWindows(HelperExe).contains(menu),
                 qPrintable(name + QStringLiteral(": the menu closed")));
        QCOMPARE(X11Input().windowGeometry(menu), geometry);

        // Still the open menu: its entries work by keys.
        const qsizetype accounted = readLaunchRecords(m_recordPath).size();
        WineDesktop::keys(step.keys);
        QTRY_VERIFY2_WITH_TIMEOUT(!WineDesktop::programWindows(HelperExe).contains(menu),
                                  qPrintable(name + QStringLiteral(": the menu did not close")), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(readLaunchRecords(m_recordPath).size() > accounted,
                                  qPrintable(name + QStringLiteral(": the keys chose nothing")), 15000);
        QCOMPARE(launchedArguments(readLaunchRecords(m_recordPath).mid(accounted)), QList<QStringList>{step.launched});
    }
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestWineDesktop test;
    // The warnings, the tray's return and the image turning under the open
    // menu wait out refreshing passes; they run beside the rest.
    return runTestPart(&test, argc, argv,
                       {QStringLiteral("warningsFromRegistry"), QStringLiteral("handOffSwitchesWarningsOn"),
                        QStringLiteral("profileHoldsNothing"), QStringLiteral("trayComesBack"),
                        QStringLiteral("menuStaysOpenWhileImageTurns")});
}

#include "tst_wine_desktop.moc"
