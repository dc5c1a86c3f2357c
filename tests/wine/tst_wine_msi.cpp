// The Windows installer as an administrator deploys it, under Wine on a real
// X server with a real tray host: msiexec /i /qn installs the program's
// folder (exactly the zip's files) under Program Files with a Start-menu
// entry and the start at every user's logon (the Run key), which Wine's
// logon (wineboot) follows; the installed program starts and docks its icon; an older version is replaced, not
// joined, and cannot go over a newer one; msiexec /x /qn ends the running program and leaves no file,
// registry entry or Start-menu entry behind.
#include "virtualdesktop.h"
#include "windowsfolder.h"
#include "winesession.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString RunKey = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString UninstallKey = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
const QString InstallDir = QStringLiteral("C:\\Program Files\\Kivvle Helper");

// Files of the prefix's C: drive that an install could leave behind; Wine's
// own folder and temporary files come and go by themselves, and the files
// the running program keeps in the user's runtime folder to be found by its
// later starts (kvh-*) are the user's, not the installer's.
QStringList driveFiles(const QString &driveC)
{
    static const QRegularExpression volatileFiles(
        QStringLiteral("^(windows/|users/[^/]+/(Temp|AppData/Local/Temp)/|users/[^/]+/kvh-[0-9a-f]+(\\.[a-z]+)?$"
                       "|kivvle-export\\.reg$|msi-.*\\.log$)"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    QDirIterator it(driveC, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(driveC).relativeFilePath(it.next());
        if (!volatileFiles.match(path).hasMatch())
            found << path;
    }
    found.sort();
    return found;
}

// Start-menu entries (links) named after the program, wherever Wine put them.
QStringList startMenuEntries(const QString &driveC)
{
    QStringList found;
    QDirIterator it(driveC, {QStringLiteral("*.lnk")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QLatin1String("Start Menu"), Qt::CaseInsensitive)
            && it.fileName().contains(QLatin1String("Kivvle"), Qt::CaseInsensitive))
            found << QDir(driveC).relativeFilePath(path);
    }
    return found;
}

// Lines of the prefix's registry files that name the program, once the
// server has written them; the user's own settings key
// (HKCU\Software\Ardentile\Kivvle, which the program may open) is the
// user's, not the installer's.
QStringList registryMentions(const QString &prefix)
{
    QStringList found;
    for (const QString &name : {QStringLiteral("system.reg"), QStringLiteral("user.reg")}) {
        QFile file(prefix + u'/' + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.toLower().contains("kivvle"))
                continue;
            if (name == QLatin1String("user.reg") && line.startsWith("[Software\\\\Ardentile\\\\Kivvle]"))
                continue;
            found << name + QStringLiteral(": ") + QString::fromUtf8(line);
        }
    }
    return found;
}

int countOf(const QString &text, const QString &what)
{
    return int(text.count(what, Qt::CaseInsensitive));
}

} // namespace

class TestWineMsi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void silentInstall();
    void startsAtLogon();
    void installedProgramDocks();
    void removalEndsItAndLeavesNothing();
    void upgradeKeepsOneCopy();

private:
    int msiexec(const QStringList &arguments);
    // Installed exactly once, at version: files, Run entry, Start-menu entry, product entry.
    void checkInstalled(const QString &version);
    void checkNothingLeft();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<WineSession> m_session;
    std::unique_ptr<WineProgram> m_running;
    QString m_msi, m_oldMsi;
    QStringList m_filesBefore;
    QStringList m_registryBefore;
    QStringList m_zipFiles;
    int m_logs = 0;
};

void TestWineMsi::initTestCase()
{
    if (WineSession::loader().isEmpty())
        QSKIP("wine64 is not installed (scripts/setup.sh --test installs it)");
    for (const QString &file : {QStringLiteral(KIVVLE_WINDOWS_MSI), QStringLiteral(KIVVLE_WINDOWS_OLD_MSI),
                                QStringLiteral(KIVVLE_WINDOWS_ZIP)})
        QVERIFY2(QFileInfo::exists(file), qPrintable(file + QStringLiteral(" is missing: run scripts/build-windows.sh")));

    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_desktop = std::make_unique<VirtualDesktop>();
    const QString error = m_desktop->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_session = std::make_unique<WineSession>(m_dir->path());
    const QString created = m_session->create();
    QVERIFY2(created.isEmpty(), qPrintable(created));

    // What the zip holds is what the installer must install.
    QTemporaryDir unpacked;
    QProcess unpack;
    unpack.setWorkingDirectory(unpacked.path());
    unpack.setProcessChannelMode(QProcess::ForwardedChannels);
    unpack.start(QStringLiteral("cmake"), {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("xf"),
                                           QStringLiteral(KIVVLE_WINDOWS_ZIP)});
    QVERIFY(unpack.waitForFinished(60000) && unpack.exitCode() == 0);
    m_zipFiles = WindowsFolder::files(unpacked.path() + u'/' + QFileInfo(QStringLiteral(KIVVLE_WINDOWS_ZIP)).completeBaseName());
    QVERIFY(m_zipFiles.contains(QStringLiteral("KivvleHelper.exe")));

    // The installers lie outside the folders the check below watches.
    const QString installers = m_session->driveC() + QStringLiteral("/windows/temp/installers");
    QVERIFY(QDir().mkpath(installers));
    for (const QString &file : {QStringLiteral(KIVVLE_WINDOWS_MSI), QStringLiteral(KIVVLE_WINDOWS_OLD_MSI)})
        QVERIFY(QFile::copy(file, installers + u'/' + QFileInfo(file).fileName()));
    m_msi = m_session->windowsPath(installers + u'/' + QFileInfo(QStringLiteral(KIVVLE_WINDOWS_MSI)).fileName());
    m_oldMsi = m_session->windowsPath(installers + u'/' + QFileInfo(QStringLiteral(KIVVLE_WINDOWS_OLD_MSI)).fileName());

    m_filesBefore = driveFiles(m_session->driveC());
    m_session->stopServer();
    m_registryBefore = registryMentions(m_session->prefix());
    QCOMPARE(m_registryBefore, QStringList());
}

void TestWineMsi::cleanupTestCase()
{
    m_running.reset();
    if (m_session) {
        m_session->stopServer();
        QCOMPARE(m_session->processes(), QList<qint64>());
    }
    m_session.reset();
    m_desktop.reset();
    m_dir.reset();
}

int TestWineMsi::msiexec(const QStringList &arguments)
{
    // A log of its own for every run, shown when it fails.
    const QString log = m_session->driveC() + QStringLiteral("/msi-%1.log").arg(++m_logs);
    const int code = m_session->run(QStringLiteral("msiexec"),
                                    arguments + QStringList{QStringLiteral("/l*v"), m_session->windowsPath(log)},
                                    nullptr, 300000);
    if (code != 0) {
        QFile text(log);
        if (text.open(QIODevice::ReadOnly)) {
            const QByteArray content = text.readAll();
            const QString decoded = content.startsWith("\xff\xfe")
                ? QString::fromUtf16(reinterpret_cast<const char16_t *>(content.constData() + 2), (content.size() - 2) / 2)
                : QString::fromLocal8Bit(content);
            qWarning().noquote() << decoded.right(6000);
        }
    }
    QFile::remove(log);
    return code;
}

void TestWineMsi::checkInstalled(const QString &version)
{
    // The program's folder: exactly the zip's files.
    const QString folder = m_session->driveC() + QStringLiteral("/Program Files/Kivvle Helper");
    QCOMPARE(WindowsFolder::files(folder), m_zipFiles);
    const QString wrong = WindowsFolder::check(folder, QStringLiteral(KIVVLE_QT_SOURCE_DIR));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // Nowhere else a copy of the program.
    QStringList programs;
    QDirIterator it(m_session->driveC(), {QStringLiteral("KivvleHelper.exe")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        programs << it.next();
    QCOMPARE(programs.size(), 1);

    // One start at logon for every user: the Run value naming the program.
    const QString run = m_session->exportKey(RunKey);
    QCOMPARE(countOf(run, QStringLiteral("KivvleHelper.exe")), 1);
    QVERIFY2(run.contains(QStringLiteral("\"Kivvle Helper\"=\"\\\"C:\\\\Program Files\\\\Kivvle Helper\\\\KivvleHelper.exe\\\"\"")),
             qPrintable(run));

    // One Start-menu entry, pointing at the program.
    const QStringList entries = startMenuEntries(m_session->driveC());
    QCOMPARE(entries.size(), 1);
    QVERIFY2(entries.first().endsWith(QLatin1String("/Kivvle Helper.lnk")), qPrintable(entries.first()));
    QFile link(m_session->driveC() + u'/' + entries.first());
    QVERIFY(link.open(QIODevice::ReadOnly));
    const QByteArray target = link.readAll();
    const QString exe = InstallDir + QStringLiteral("\\KivvleHelper.exe");
    QVERIFY2(target.contains(exe.toLatin1())
                 || target.contains(QByteArray(reinterpret_cast<const char *>(exe.utf16()), exe.size() * 2)),
             "the Start-menu entry does not name the installed program");

    // One product of that name, at this version.
    const QString products = m_session->exportKey(UninstallKey);
    QCOMPARE(countOf(products, QStringLiteral("\"DisplayName\"=\"Kivvle Helper\"")), 1);
    QVERIFY2(products.contains(QStringLiteral("\"DisplayVersion\"=\"%1\"").arg(version)), qPrintable(products));
}

void TestWineMsi::checkNothingLeft()
{
    const QStringList files = driveFiles(m_session->driveC());
    QStringList added, removed;
    for (const QString &file : files) {
        if (!m_filesBefore.contains(file))
            added << file;
    }
    for (const QString &file : std::as_const(m_filesBefore)) {
        if (!files.contains(file))
            removed << file;
    }
    QVERIFY2(added.isEmpty(), qPrintable(QStringLiteral("left behind: ") + added.join(QStringLiteral(", "))));
    QVERIFY2(removed.isEmpty(), qPrintable(QStringLiteral("gone: ") + removed.join(QStringLiteral(", "))));
    QCOMPARE(startMenuEntries(m_session->driveC()), QStringList());
    QCOMPARE(countOf(m_session->exportKey(RunKey), QStringLiteral("Kivvle")), 0);
    QCOMPARE(countOf(m_session->exportKey(UninstallKey), QStringLiteral("Kivvle")), 0);
    // The registry as written to disk: not a word of the program.
    m_session->stopServer();
    QCOMPARE(registryMentions(m_session->prefix()), m_registryBefore);
}

void TestWineMsi::silentInstall()
{
    QCOMPARE(msiexec({QStringLiteral("/i"), m_msi, QStringLiteral("/qn")}), 0);
    checkInstalled(QStringLiteral(KIVVLE_VERSION));
}

void TestWineMsi::startsAtLogon()
{
    QVERIFY2(!m_session->exportKey(RunKey).isEmpty(), "not installed");
    // A logon as Wine has one: with nothing of the prefix running, wineboot
    // starts what the Run keys and Startup folders name.
    m_session->stopServer();
    QCOMPARE(WineDesktop::trayIcons(), QStringList());
    QCOMPARE(m_session->run(QStringLiteral("wineboot"), {}), 0);
    QStringList icons;
    QTRY_VERIFY2_WITH_TIMEOUT((icons = WineDesktop::trayIcons()).size() == 1,
                              "the program did not start at logon", 60000);
    // It is the installed program: its quit switch ends it.
    QCOMPARE(m_session->run(InstallDir + QStringLiteral("\\KivvleHelper.exe"), {QStringLiteral("-q")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(WineDesktop::trayIcons(), QStringList(), 30000);
}

void TestWineMsi::installedProgramDocks()
{
    QVERIFY2(!m_session->exportKey(RunKey).isEmpty(), "not installed");
    // As the Run entry starts it at logon.
    m_running = std::make_unique<WineProgram>(*m_session, InstallDir + QStringLiteral("\\KivvleHelper.exe"));
    QVERIFY2(m_running->startAndDock(), "the installed program's icon did not dock");
    QCOMPARE(WineDesktop::trayIcons(), QStringList{m_running->icon()});
}

void TestWineMsi::removalEndsItAndLeavesNothing()
{
    QVERIFY2(m_running && m_running->process().state() == QProcess::Running, "the installed program is not running");
    QCOMPARE(msiexec({QStringLiteral("/x"), m_msi, QStringLiteral("/qn")}), 0);
    // The removal ended it the way "KivvleHelper -q" does: exit code 0, icon gone.
    QVERIFY2(m_running->waitForExit(30000), "the removal did not end the running program");
    QCOMPARE(m_running->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(WineDesktop::trayIcons(), QStringList(), 10000);
    m_running.reset();
    checkNothingLeft();
}

void TestWineMsi::upgradeKeepsOneCopy()
{
    QCOMPARE(msiexec({QStringLiteral("/i"), m_oldMsi, QStringLiteral("/qn")}), 0);
    const QString folder = m_session->driveC() + QStringLiteral("/Program Files/Kivvle Helper");
    // The older version carries a file the current one does not.
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/old-version.txt")));
    QVERIFY(m_session->exportKey(UninstallKey).contains(QStringLiteral("\"DisplayVersion\"=\"0.9.0\"")));
    m_running = std::make_unique<WineProgram>(*m_session, InstallDir + QStringLiteral("\\KivvleHelper.exe"));
    QVERIFY2(m_running->startAndDock(), "the older version's icon did not dock");

    QCOMPARE(msiexec({QStringLiteral("/i"), m_msi, QStringLiteral("/qn")}), 0);
    // Replacing the older version ended its running program.
    QVERIFY2(m_running->waitForExit(30000), "the upgrade did not end the running program");
    QCOMPARE(m_running->exitCode(), 0);
    m_running.reset();
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/old-version.txt")));
    checkInstalled(QStringLiteral(KIVVLE_VERSION));

    // The older version refuses to go over the newer one, and changes nothing.
    QVERIFY(msiexec({QStringLiteral("/i"), m_oldMsi, QStringLiteral("/qn")}) != 0);
    checkInstalled(QStringLiteral(KIVVLE_VERSION));

    QCOMPARE(msiexec({QStringLiteral("/x"), m_msi, QStringLiteral("/qn")}), 0);
    checkNothingLeft();
}

QTEST_GUILESS_MAIN(TestWineMsi)

#include "tst_wine_msi.moc"
