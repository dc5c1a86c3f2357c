// The zip for Windows users: exactly the program's folder, stripped, with
// the licences of all it holds, and enough on its own. Unpacked into an
// empty folder of a fresh Wine prefix that sees no other drive (Z:, the
// Linux root with the build and Qt, is taken away), it starts and docks its
// icon in a real tray.
#include "virtualdesktop.h"
#include "windowsfolder.h"
#include "winesession.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestWineZip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void unpackedFolderRuns();
};

void TestWineZip::initTestCase()
{
    if (WineSession::loader().isEmpty())
        QSKIP("wine64 is not installed (scripts/setup.sh --test installs it)");
}

void TestWineZip::unpackedFolderRuns()
{
    const QString zip = QStringLiteral(KIVVLE_WINDOWS_ZIP);
    QVERIFY2(QFileInfo::exists(zip), qPrintable(zip + QStringLiteral(" is missing: run scripts/build-windows.sh")));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    VirtualDesktop desktop;
    const QString error = desktop.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    WineSession session(dir.path());
    const QString created = session.create();
    QVERIFY2(created.isEmpty(), qPrintable(created));

    const QString target = session.driveC() + QStringLiteral("/Unpacked Here");
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QDir(target).isEmpty());
    QProcess unpack;
    unpack.setWorkingDirectory(target);
    unpack.setProcessChannelMode(QProcess::ForwardedChannels);
    unpack.start(QStringLiteral("cmake"), {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("xf"), zip});
    QVERIFY(unpack.waitForFinished(60000));
    QCOMPARE(unpack.exitCode(), 0);

    // One folder, named after the package, holding exactly the program's files
    // and their licences.
    const QString top = QFileInfo(zip).completeBaseName();
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{top});
    const QString folder = target + u'/' + top;
    const QString wrong = WindowsFolder::check(folder, QStringLiteral(KIVVLE_QT_SOURCE_DIR));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    WineProgram program(session, session.windowsPath(folder + QStringLiteral("/KivvleHelper.exe")));
    QVERIFY2(program.startAndDock(), "the unpacked program's icon did not dock");
    QCOMPARE(WineDesktop::trayIcons(), QStringList{program.icon()});
    QCOMPARE(session.run(session.windowsPath(folder + QStringLiteral("/KivvleHelper.exe")), {QStringLiteral("-q")}), 0);
    QVERIFY2(program.waitForExit(), "the program did not end");
    QCOMPARE(program.exitCode(), 0);
    // Nothing of the prefix outlives the test and holds its output open.
    session.stopServer();
    QCOMPARE(session.processes(), QList<qint64>());
}

QTEST_GUILESS_MAIN(TestWineZip)

#include "tst_wine_zip.moc"
