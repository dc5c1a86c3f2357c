// Every trigger of the main application, in-process on the offscreen platform.
// Built twice: beside the fake main application (each trigger must record
// exactly its arguments), and in a directory without it (nothing starts and
// nothing breaks).
#include "drivesource.h"
#include "filenames.h"
#include "helperapp.h"
#include "launchrecords.h"
#include "ticks.h"

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Trigger { DriveEntry, Preferences, Quit, Activation, SenderNoAction, NoSender };

struct DriveRow {
    const char *name;
    QString path;
    int times;
};

// Drive paths are outside input: a medium's label becomes a mount point.
const DriveRow driveRows[] = {
    {"drive entry", QStringLiteral("/mnt/data/"), 1},
    {"drive entry with blanks", QStringLiteral("/media/user/My Disk 2/"), 1},
    {"drive entry with double quotes", QStringLiteral("/media/x/My \"Disk\"/"), 1},
    {"drive entry with quotes and backslash", QStringLiteral("/media/x/a\"\"\"b\\ \"c/"), 1},
    {"drive entry non-ASCII", QStringLiteral("/media/\u00fc\u0161/\u0394\u03af\u03c3\u03ba\u03bf\u03c2 \u6771/"), 1},
    {"drive entry with %1", QStringLiteral("/media/x/%1 %2/"), 1},
    {"drive entry with shell words", QStringLiteral("/media/x/$(touch pwned); -q '*'/"), 1},
    // Shown escaped in the menu, launched as it is.
    {"drive entry with &, tab and newline", QStringLiteral("/media/x/R&D\tdisk\n2 &&/"), 1},
    {"drive entry chosen twice", QStringLiteral("/media/twice/"), 2},
    // A name written under a Latin-1 locale: handed over as the bytes it has.
    {"drive entry not UTF-8", DecodeFileName("/media/caf\xe9/\xff\xfe x/"), 1},
};

// The bytes the main application is to be given for these arguments.
[[maybe_unused]] QList<QList<QByteArray>> ArgumentBytes(const QList<QStringList> &launches)
{
    QList<QList<QByteArray>> bytes;
    for (const QStringList &arguments : launches) {
        QList<QByteArray> one;
        for (const QString &argument : arguments)
            one << EncodeFileName(argument);
        bytes << one;
    }
    return bytes;
}

// The processes whose parent is this one, zombies included: a detached start
// leaves none (the started program is not this process's child).
int ChildProcesses()
{
    int children = 0;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self)
            ++children;
    }
    return children;
}

// Runs a tool to its end; its standard output, or nothing when it failed.
std::optional<QByteArray> RunTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().trimmed();
}

// Lists the table's drive paths; each looks like a drive with files on it.
class TableDrives final : public DriveSource
{
public:
    QStringList drives() const override
    {
        QStringList paths;
        for (const DriveRow &row : driveRows)
            paths << row.path;
        return paths;
    }
    bool hasEntries(const QString &) const override { return true; }
    SpaceInfo spaceInfo(const QString &) const override { return {}; }
    QString volumeName(const QString &) const override { return {}; }
};

} // namespace

Q_DECLARE_METATYPE(Trigger)

class TestLaunch : public QObject
{
    Q_OBJECT
public:
    explicit TestLaunch(HelperApp &app) : m_app(app) {}

private Q_SLOTS:
    void initTestCase();
    void mountPointNotUtf8();
    void triggers_data();
    void triggers();

private:
    QAction *menuAction(const std::function<bool(const QAction *)> &match) const;
    static QString fakePath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/Kivvle"); }

    HelperApp &m_app;
    TableDrives m_drives;
    // Blanks and non-ASCII in the working directory the launches inherit.
    QTemporaryDir m_workDir{QDir::tempPath() + QStringLiteral("/launch cwd \u00e4-XXXXXX")};
    QTemporaryDir m_recordDir;
    QTemporaryDir m_imageDir;
    int m_run = 0;
};

QAction *TestLaunch::menuAction(const std::function<bool(const QAction *)> &match) const
{
    const QList<QAction *> actions = m_app.tray()->contextMenu()->actions();
    const auto found = std::find_if(actions.begin(), actions.end(), match);
    return found == actions.end() ? nullptr : *found;
}

void TestLaunch::initTestCase()
{
    QVERIFY(m_workDir.isValid());
    QVERIFY(m_recordDir.isValid());
    QVERIFY(QDir::setCurrent(m_workDir.path()));
#if KIVVLE_FAKE_BESIDE
    QVERIFY2(QFileInfo(fakePath()).isExecutable(), qPrintable(fakePath()));
#else
    QVERIFY2(!QFileInfo::exists(fakePath()), qPrintable(fakePath() + QStringLiteral(" must not exist here")));
#endif

    // The table's drives get real menu entries through the first refresh. On a
    // machine so loaded that the drives' shared call is overdue, a drive it
    // held is listed by the next tick, as the program's own 3 s ticks would.
    m_app.setDriveSource(&m_drives);
    m_app.Initialize();
    const auto allListed = [this] {
        for (const DriveRow &row : driveRows) {
            if (!menuAction([&](const QAction *a) { return a->data().toString() == row.path; }))
                return false;
        }
        return true;
    };
    for (int tick = 0; tick < 3 && !allListed(); ++tick)
        QVERIFY(TickAndSettle(m_app));
    QVERIFY(allListed());
}

// A real volume mounted at /mnt/caf\xe9, as a stick written under a Latin-1
// locale shows up: the machine's own drive list lists it, its entry shows a
// replacement mark for the byte, and choosing it hands the main application
// "-d " and the mount point's exact bytes as one argument.
void TestLaunch::mountPointNotUtf8()
{
    if (::geteuid() != 0)
        QSKIP("mounts a loop image; needs root");
    // The starter (ctest, through own-mounts.sh) is in the machine's namespace.
    struct stat own {}, starter {};
    const QByteArray starterNamespace = "/proc/" + QByteArray::number(::getppid()) + "/ns/mnt";
    if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(starterNamespace.constData(), &starter) != 0
        || own.st_ino == starter.st_ino)
        QSKIP("mounts over /mnt; needs a mount namespace of its own (tests/support/own-mounts.sh)");

    const QByteArray mountPoint = "/mnt/caf\xe9";
    const QString image = m_imageDir.filePath(QStringLiteral("latin1.img"));
    QVERIFY(RunTool(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("16M"), image}));
    QVERIFY(RunTool(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-L"),
                                                  QStringLiteral("Latin1"), image}));
    // An empty /mnt of this namespace's own, so the directory is nobody else's.
    QCOMPARE(::mount("tmpfs", "/mnt", "tmpfs", 0, "size=1M"), 0);
    auto mnt = qScopeGuard([] { ::umount2("/mnt", MNT_DETACH); });
    QCOMPARE(::mkdir(mountPoint.constData(), 0755), 0);
    const std::optional<QByteArray> device = RunTool(QStringLiteral("losetup"), {QStringLiteral("--find"),
                                                     QStringLiteral("--show"), image});
    QVERIFY(device && device->startsWith("/dev/loop"));
    auto loop = qScopeGuard([&] { RunTool(QStringLiteral("losetup"), {QStringLiteral("-d"), QString::fromLatin1(*device)}); });
    QCOMPARE(::mount(device->constData(), mountPoint.constData(), "ext4", 0, nullptr), 0);
    auto volume = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const int file = ::open(QByteArray(mountPoint + "/photo.jpg").constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    QVERIFY(file >= 0);
    ::close(file);

    m_app.setDriveSource(&DriveSource::system());
    auto tableDrives = qScopeGuard([this] {
        m_app.setDriveSource(&m_drives);
        TickAndSettle(m_app);
    });
    QVERIFY(TickAndSettle(m_app));
    const QString drivePath = DecodeFileName(mountPoint + '/');
    QAction *entry = menuAction([&](const QAction *a) { return a->data().toString() == drivePath; });
    QVERIFY2(entry, "the volume at /mnt/caf\\xe9 is not listed");
    QCOMPARE(entry->text().left(entry->text().indexOf(QStringLiteral("  ("))), QStringLiteral("Latin1 (/mnt/caf\ufffd)"));

    const QString recordPath = m_recordDir.filePath(QStringLiteral("latin1.jsonl"));
    qputenv("KIVVLE_FAKE_RECORD", QFile::encodeName(recordPath));
    entry->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(fakePath()), 0, 20000);
    QCOMPARE(ChildProcesses(), 0);
    const QList<LaunchRecord> records = readLaunchRecords(recordPath);
#if KIVVLE_FAKE_BESIDE
    QCOMPARE(launchedArgumentBytes(records), (QList<QList<QByteArray>>{{"-d /mnt/caf\xe9/"}}));
#else
    QVERIFY2(!QFileInfo::exists(recordPath), qPrintable(QStringLiteral("%1 records").arg(records.size())));
#endif
}

void TestLaunch::triggers_data()
{
    QTest::addColumn<Trigger>("trigger");
    QTest::addColumn<QString>("drive");
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("times");
    QTest::addColumn<QList<QStringList>>("expected");

    for (const DriveRow &row : driveRows) {
        QTest::addRow("%s", row.name) << Trigger::DriveEntry << row.path << 0 << row.times
                                      << QList<QStringList>(row.times, {QStringLiteral("-d ") + row.path});
    }
    QTest::addRow("Preferences...") << Trigger::Preferences << QString() << 0 << 1
                                    << QList<QStringList>{{QStringLiteral("-p")}};
    QTest::addRow("Quit") << Trigger::Quit << QString() << 0 << 1 << QList<QStringList>{{QStringLiteral("-q")}};

    const auto activation = [](const char *name, QSystemTrayIcon::ActivationReason reason, bool launches) {
        QTest::addRow("%s", name) << Trigger::Activation << QString() << int(reason) << 1
                                  << (launches ? QList<QStringList>{QStringList()} : QList<QStringList>());
    };
    activation("click (Trigger)", QSystemTrayIcon::Trigger, true);
    activation("double click (DoubleClick)", QSystemTrayIcon::DoubleClick, true);
    activation("right click (Context)", QSystemTrayIcon::Context, false);
    activation("middle click (MiddleClick)", QSystemTrayIcon::MiddleClick, false);
    activation("Unknown", QSystemTrayIcon::Unknown, false);

    QTest::addRow("sender that is no action") << Trigger::SenderNoAction << QString() << 0 << 1
                                              << QList<QStringList>{{QStringLiteral("-d ")}};
    QTest::addRow("no sender") << Trigger::NoSender << QString() << 0 << 1
                               << QList<QStringList>{{QStringLiteral("-d ")}};
}

void TestLaunch::triggers()
{
    QFETCH(Trigger, trigger);
    QFETCH(QString, drive);
    QFETCH(int, reason);
    QFETCH(int, times);
    QFETCH(QList<QStringList>, expected);

    const QString recordPath = m_recordDir.filePath(QString::number(++m_run) + QStringLiteral(".jsonl"));
    qputenv("KIVVLE_FAKE_RECORD", QFile::encodeName(recordPath));

    for (int i = 0; i < times; ++i) {
        switch (trigger) {
        case Trigger::DriveEntry: {
            QAction *entry = menuAction([&](const QAction *a) { return a->data().toString() == drive; });
            QVERIFY2(entry, qPrintable(drive));
            entry->trigger();
            break;
        }
        case Trigger::Preferences: {
            QAction *preferences = menuAction([](const QAction *a) { return a->text() == u"Preferences..."; });
            QVERIFY(preferences);
            preferences->trigger();
            break;
        }
        case Trigger::Quit: {
            QAction *quit = menuAction([](const QAction *a) { return a->text() == u"Quit"; });
            QVERIFY(quit);
            QTimer watchdog;
            watchdog.setSingleShot(true);
            connect(&watchdog, &QTimer::timeout, &m_app, [] { QCoreApplication::exit(99); });
            watchdog.start(20000);
            QTimer::singleShot(0, quit, &QAction::trigger);
            QCOMPARE(m_app.exec(), 0);
            break;
        }
        case Trigger::Activation:
            emit m_app.tray()->activated(QSystemTrayIcon::ActivationReason(reason));
            break;
        case Trigger::SenderNoAction: {
            QObject notAnAction;
            connect(&notAnAction, &QObject::objectNameChanged, &m_app, &HelperApp::OnStartKivvle);
            notAnAction.setObjectName(QStringLiteral("sender"));
            break;
        }
        case Trigger::NoSender:
            m_app.OnStartKivvle();
            break;
        }
    }

    // The program was executed before the trigger returned; once none runs,
    // every start has written its record.
    QTRY_COMPARE_WITH_TIMEOUT(runningProcesses(fakePath()), 0, 20000);
    QCOMPARE(ChildProcesses(), 0);
    const QList<LaunchRecord> records = readLaunchRecords(recordPath);
#if KIVVLE_FAKE_BESIDE
    // Compared as bytes: what the main application gets, names not UTF-8 included.
    QCOMPARE(launchedArgumentBytes(records), ArgumentBytes(expected));
    for (const LaunchRecord &record : records)
        QCOMPARE(QFileInfo(record.workingDirectory).canonicalFilePath(), QDir::current().canonicalPath());
#else
    // Nothing was started, so nothing was written.
    Q_UNUSED(expected)
    QVERIFY2(!QFileInfo::exists(recordPath), qPrintable(QStringLiteral("%1 records").arg(records.size())));
#endif
}

int main(int argc, char **argv)
{
    HelperApp app(argc, argv);
    TestLaunch test(app);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launch.moc"
