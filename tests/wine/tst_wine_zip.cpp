// The zip for Windows users: exactly the program's folder, stripped, and
// enough on its own. Unpacked into an empty folder of a fresh Wine prefix
// that sees no other drive (Z:, the Linux root with the build and Qt, is
// taken away), it starts and docks its icon in a real tray.
#include "virtualdesktop.h"
#include "winesession.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The number of COFF symbols a PE file still carries: 0 once stripped.
// -1 when the file is no PE file.
qint64 symbolCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.readAll();
    const auto read32 = [&bytes](qsizetype at) -> qint64 {
        if (at < 0 || at + 4 > bytes.size())
            return -1;
        return qint64(quint8(bytes[at])) | qint64(quint8(bytes[at + 1])) << 8 | qint64(quint8(bytes[at + 2])) << 16
               | qint64(quint8(bytes[at + 3])) << 24;
    };
    if (!bytes.startsWith("MZ"))
        return -1;
    const qint64 header = read32(0x3c);
    if (header < 0 || bytes.mid(header, 4) != QByteArray("PE\0\0", 4))
        return -1;
    // The COFF file header follows the signature; NumberOfSymbols is at offset 12 in it.
    return read32(header + 4 + 12);
}

} // namespace

class TestWineZip : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unpackedFolderRuns();
};

void TestWineZip::unpackedFolderRuns()
{
    if (WineSession::loader().isEmpty())
        QSKIP("wine64 is not installed (scripts/setup.sh --test installs it)");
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

    // One folder, named after the package, holding exactly the program's files.
    const QString top = QFileInfo(zip).completeBaseName();
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{top});
    const QString folder = target + u'/' + top;
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    const QStringList expected = {
        QStringLiteral("KivvleHelper.exe"),    QStringLiteral("Qt6Core.dll"),
        QStringLiteral("Qt6Gui.dll"),          QStringLiteral("Qt6Network.dll"),
        QStringLiteral("Qt6Widgets.dll"),      QStringLiteral("libgcc_s_seh-1.dll"),
        QStringLiteral("libstdc++-6.dll"),     QStringLiteral("libwinpthread-1.dll"),
        QStringLiteral("platforms/qwindows.dll"),
    };
    QCOMPARE(files, expected);
    for (const QString &file : files)
        QVERIFY2(symbolCount(folder + u'/' + file) == 0,
                 qPrintable(QStringLiteral("%1: %2 symbols").arg(file).arg(symbolCount(folder + u'/' + file))));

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
