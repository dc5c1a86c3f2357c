// Installs the build into a staging folder (DESTDIR) the way a packager does
// and checks what lands there: the program in its application folder, the
// autostart entry that a desktop session reads at login, the entry of the
// application menu, the icon, the manual page and the licence and changelog.

#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct DesktopEntry
{
    QString error; // empty when the file parsed
    QMap<QString, QString> keys; // of the [Desktop Entry] group, values unescaped
};

// The string escapes of a desktop-entry value: \s \n \t \r \\.
QString unescapeValue(const QString &raw)
{
    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != u'\\' || i + 1 == raw.size()) {
            value += raw.at(i);
            continue;
        }
        const QChar next = raw.at(++i);
        if (next == u's')
            value += u' ';
        else if (next == u'n')
            value += u'\n';
        else if (next == u't')
            value += u'\t';
        else if (next == u'r')
            value += u'\r';
        else
            value += next; // "\\" and, leniently, anything else
    }
    return value;
}

DesktopEntry parseDesktopEntry(const QString &path)
{
    DesktopEntry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        entry.error = QStringLiteral("cannot open %1").arg(path);
        return entry;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    QString group;
    for (int n = 0; n < lines.size(); ++n) {
        const QString line = lines.at(n);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) {
                entry.error = QStringLiteral("line %1: bad group header").arg(n + 1);
                return entry;
            }
            if (group.isEmpty() && line != QLatin1String("[Desktop Entry]")) {
                entry.error = QStringLiteral("the first group is %1").arg(line);
                return entry;
            }
            group = line;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z0-9-]+(\\[[^]]+\\])?$"));
        if (group.isEmpty() || equals <= 0 || !keyPattern.match(line.left(equals).trimmed()).hasMatch()) {
            entry.error = QStringLiteral("line %1 is no key=value line: %2").arg(n + 1).arg(line);
            return entry;
        }
        if (group != QLatin1String("[Desktop Entry]"))
            continue;
        const QString key = line.left(equals).trimmed();
        if (entry.keys.contains(key)) {
            entry.error = QStringLiteral("key %1 twice").arg(key);
            return entry;
        }
        entry.keys.insert(key, unescapeValue(line.mid(equals + 1).trimmed()));
    }
    if (group.isEmpty())
        entry.error = QStringLiteral("no [Desktop Entry] group");
    return entry;
}

// Splits an unescaped Exec value into arguments: blanks separate, double
// quotes group, and inside quotes a backslash takes the next character.
QStringList execArguments(const QString &exec, QString *error)
{
    QStringList arguments;
    QString current;
    bool quoted = false, started = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                current += exec.at(++i);
            } else {
                current += c;
            }
        } else if (c == u'"') {
            quoted = started = true;
        } else if (c == u' ') {
            if (started)
                arguments << current;
            current.clear();
            started = false;
        } else {
            if (QStringLiteral("\\`$<>~|&;*?#()'").contains(c))
                *error = QStringLiteral("unquoted reserved character %1").arg(c);
            current += c;
            started = true;
        }
    }
    if (quoted)
        *error = QStringLiteral("unterminated quote");
    if (started)
        arguments << current;
    return arguments;
}

QString buildDir()
{
    return QStringLiteral(KIVVLE_BUILD_DIR);
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stagedInstall_data();
    void stagedInstall();
};

void TestInstall::stagedInstall_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("autostart");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("menu");

    QTest::addRow("distribution prefix /usr, entry in /etc")
        << QStringLiteral("/usr") << QStringLiteral("/usr/lib/kivvle/KivvleHelper")
        << QStringLiteral("/etc/xdg/autostart/kivvlehelper.desktop")
        << QStringLiteral("/usr/share/icons/hicolor/16x16/apps/kivvlehelper.png")
        << QStringLiteral("/usr/share/applications/kivvlehelper.desktop");
    QTest::addRow("local prefix keeps everything below it")
        << QStringLiteral("/usr/local") << QStringLiteral("/usr/local/lib/kivvle/KivvleHelper")
        << QStringLiteral("/usr/local/etc/xdg/autostart/kivvlehelper.desktop")
        << QStringLiteral("/usr/local/share/icons/hicolor/16x16/apps/kivvlehelper.png")
        << QStringLiteral("/usr/local/share/applications/kivvlehelper.desktop");
    QTest::addRow("prefix with blanks and shell characters")
        << QStringLiteral("/opt/Disk Tools $HOME")
        << QStringLiteral("/opt/Disk Tools $HOME/lib/kivvle/KivvleHelper")
        << QStringLiteral("/opt/Disk Tools $HOME/etc/xdg/autostart/kivvlehelper.desktop")
        << QStringLiteral("/opt/Disk Tools $HOME/share/icons/hicolor/16x16/apps/kivvlehelper.png")
        << QStringLiteral("/opt/Disk Tools $HOME/share/applications/kivvlehelper.desktop");
}

void TestInstall::stagedInstall()
{
    QFETCH(QString, prefix);
    QFETCH(QString, program);
    QFETCH(QString, autostart);
    QFETCH(QString, icon);
    QFETCH(QString, menu);

    QTemporaryDir stage;
    QVERIFY(stage.isValid());
    const QString root = stage.path();

    QProcess install;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), root);
    install.setProcessEnvironment(environment);
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(KIVVLE_CMAKE_COMMAND),
                  {QStringLiteral("--install"), buildDir(), QStringLiteral("--prefix"), prefix});
    QVERIFY(install.waitForFinished(60000));
    const QByteArray log = install.readAll();
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, log.constData());

    // Exactly these files, nothing stray.
    QStringList installed;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        installed << it.next().mid(root.size());
    installed.sort();
    const QString manual = prefix + QStringLiteral("/share/man/man1/KivvleHelper.1.gz");
    const QString doc = prefix + QStringLiteral("/share/doc/kivvle-helper/");
    QStringList expected{program, autostart, icon, menu, manual, doc + QStringLiteral("copyright"),
                         doc + QStringLiteral("changelog.gz")};
    expected.sort();
    QCOMPARE(installed, expected);

    // The program: executable by everybody, and it runs from its new place
    // ("-q" with no instance running ends at once with 0).
    const QFileInfo programFile(root + program);
    QVERIFY(programFile.isExecutable());
    QVERIFY(programFile.permissions().testFlags(QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther
                                                | QFile::ReadOther));
    QCOMPARE(programFile.absolutePath().mid(root.size()), prefix + QLatin1String("/lib/kivvle"));
    QProcess run;
    run.start(programFile.filePath(), {QStringLiteral("-q")});
    QVERIFY(run.waitForFinished(20000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);

    // The autostart entry: a valid desktop entry that starts the installed program.
    const QFileInfo entryFile(root + autostart);
    QVERIFY(entryFile.permissions().testFlag(QFile::ReadOther));
    QVERIFY(!entryFile.permissions().testFlag(QFile::ExeOwner));
    const DesktopEntry entry = parseDesktopEntry(entryFile.filePath());
    QVERIFY2(entry.error.isEmpty(), qPrintable(entry.error));
    QCOMPARE(entry.keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
    QVERIFY(!entry.keys.value(QStringLiteral("Name")).isEmpty());
    QCOMPARE(entry.keys.value(QStringLiteral("Terminal")), QStringLiteral("false"));
    QString execError;
    const QStringList exec = execArguments(entry.keys.value(QStringLiteral("Exec")), &execError);
    QVERIFY2(execError.isEmpty(), qPrintable(execError));
    QCOMPARE(exec, QStringList{program});
    QCOMPARE(entry.keys.value(QStringLiteral("TryExec")), program);
    // Starts in every desktop session: no desktop is singled out, nothing switches it off.
    QVERIFY(!entry.keys.contains(QStringLiteral("OnlyShowIn")));
    QVERIFY(!entry.keys.contains(QStringLiteral("NotShowIn")));
    QVERIFY(entry.keys.value(QStringLiteral("Hidden"), QStringLiteral("false")) == QLatin1String("false"));
    QCOMPARE(entry.keys.value(QStringLiteral("X-GNOME-Autostart-enabled")), QStringLiteral("true"));

    // Icon is a theme name that the installed icon provides.
    const QString iconName = entry.keys.value(QStringLiteral("Icon"));
    QCOMPARE(QFileInfo(icon).completeBaseName(), iconName);
    QVERIFY(!iconName.contains(u'/'));
    const QImage image(root + icon);
    QCOMPARE(image.size(), QSize(16, 16));

    // The menu entry starts the same program, and shows in the menu.
    const DesktopEntry menuEntry = parseDesktopEntry(root + menu);
    QVERIFY2(menuEntry.error.isEmpty(), qPrintable(menuEntry.error));
    QCOMPARE(menuEntry.keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
    QCOMPARE(execArguments(menuEntry.keys.value(QStringLiteral("Exec")), &execError), QStringList{program});
    QVERIFY2(execError.isEmpty(), qPrintable(execError));
    QCOMPARE(menuEntry.keys.value(QStringLiteral("TryExec")), program);
    QCOMPARE(menuEntry.keys.value(QStringLiteral("Icon")), iconName);
    QVERIFY(menuEntry.keys.value(QStringLiteral("NoDisplay"), QStringLiteral("false")) == QLatin1String("false"));
    QVERIFY(!menuEntry.keys.value(QStringLiteral("Categories")).isEmpty());

    // The reference checker, where the machine has it.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        for (const QString &path : {entryFile.filePath(), QString(root + menu)}) {
            QProcess validate;
            validate.setProcessChannelMode(QProcess::MergedChannels);
            validate.start(validator, {path});
            QVERIFY(validate.waitForFinished(20000));
            const QByteArray said = validate.readAll();
            QVERIFY2(validate.exitCode() == 0 && said.isEmpty(), said.constData());
        }
    }

    // The manual page (gzip, as man reads it) and the machine-readable licence.
    QProcess unzip;
    unzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), root + manual});
    QVERIFY(unzip.waitForFinished(20000));
    QCOMPARE(unzip.exitCode(), 0);
    const QByteArray page = unzip.readAllStandardOutput();
    for (const char *word : {".TH KIVVLEHELPER 1", "HelperWarning", "Ardentile", "Application/Settings", "EXIT STATUS"})
        QVERIFY2(page.contains(word), word);
    QFile copyright(root + doc + QStringLiteral("copyright"));
    QVERIFY(copyright.open(QIODevice::ReadOnly));
    const QByteArray licence = copyright.readAll();
    QVERIFY(licence.startsWith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"));
    QVERIFY(licence.contains("Copyright: 2026 The Kivvle developers"));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
