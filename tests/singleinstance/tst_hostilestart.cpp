// Starts of the real program in a session that is not what a desktop gives:
// no display at all (ssh, cron, a package's maintainer script), a display
// whose X server is stopped, a settings file that is a FIFO or a device. A
// hand-off never needs the display; a start that would become the instance
// without one says so in one line and exits 1; nothing aborts or hangs.
#include "helperprocess.h"
#include "usersettings.h"
#include "virtualdesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Program = QStringLiteral(KIVVLE_HELPER_BIN);

// How a start ended: the exit code and what it wrote on stderr.
struct Outcome
{
    bool exited = false; // ended by itself, not by a signal (no abort, no core)
    int code = -1;
    QStringList errorLines;
    qint64 ms = 0;
};

enum class Instance { None, Running };
enum class Screen { Missing, Stopped };

} // namespace

Q_DECLARE_METATYPE(Instance)
Q_DECLARE_METATYPE(Screen)

class TestHostileStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void withoutDisplay_data();
    void withoutDisplay();
    void settingsFileNotRegular_data();
    void settingsFileNotRegular();

private:
    // Runs the program as a later start of helper's instance would run, with
    // DISPLAY set to display (unset when empty), no WAYLAND_DISPLAY and no
    // platform chosen: what a shell without a desktop has.
    Outcome runWithDisplay(const QString &stateDir, const QString &display, const QStringList &arguments);

    VirtualDesktop m_desktop;
    VirtualDesktop m_stopped;
    QTemporaryDir m_dir;
    int m_row = 0;
};

void TestHostileStart::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A display whose X server is stopped: it takes connections, and never answers.
    QString error = m_stopped.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = m_desktop.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

Outcome TestHostileStart::runWithDisplay(const QString &stateDir, const QString &display, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("XDG_SESSION_TYPE")})
        environment.remove(name);
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), stateDir + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), stateDir + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    QProcess start;
    start.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    start.start(Program, arguments);
    Outcome outcome;
    // The bound only catches a start that hangs; it is not a figure.
    if (!start.waitForFinished(60000)) {
        start.kill();
        start.waitForFinished(5000);
        return outcome;
    }
    outcome.ms = timer.elapsed();
    outcome.exited = start.exitStatus() == QProcess::NormalExit;
    outcome.code = start.exitCode();
    outcome.errorLines = QString::fromLocal8Bit(start.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    return outcome;
}

void TestHostileStart::withoutDisplay_data()
{
    QTest::addColumn<Screen>("display");
    QTest::addColumn<Instance>("instance");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");

    const QStringList plain;
    const QStringList quit{QStringLiteral("-q")};
    const QStringList warnOn{QStringLiteral("-w"), QStringLiteral("1")};
    const QStringList warnOff{QStringLiteral("-w"), QStringLiteral("0")};
    for (const Screen display : {Screen::Missing, Screen::Stopped}) {
        const char *what = display == Screen::Missing ? "no display" : "stopped X server";
        // Without an instance: only a start that would become it needs a display.
        QTest::addRow("%s, plain start, no instance", what) << display << Instance::None << plain << 1;
        QTest::addRow("%s, -w 1, no instance", what) << display << Instance::None << warnOn << 1;
        QTest::addRow("%s, -q, no instance", what) << display << Instance::None << quit << 0;
        QTest::addRow("%s, -q and more, no instance", what)
            << display << Instance::None << QStringList{QStringLiteral("-q"), QStringLiteral("now")} << 0;
        // With an instance on the desktop: every hand-off works.
        QTest::addRow("%s, plain start, instance runs", what) << display << Instance::Running << plain << 0;
        QTest::addRow("%s, -w 1, instance runs", what) << display << Instance::Running << warnOn << 0;
        QTest::addRow("%s, -w 0, instance runs", what) << display << Instance::Running << warnOff << 0;
        QTest::addRow("%s, -q, instance runs", what) << display << Instance::Running << quit << 0;
    }
}

void TestHostileStart::withoutDisplay()
{
    QFETCH(Screen, display);
    QFETCH(Instance, instance);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);

    const QString state = m_dir.filePath(QStringLiteral("state%1").arg(++m_row));
    HelperProcess helper(Program, state, m_dir.path());
    if (instance == Instance::Running)
        QVERIFY2(helper.start() && helper.waitForIcon(), "the instance shows no icon");

    const pid_t stoppedServer = pid_t(m_stopped.serverProcessId());
    const auto resume = qScopeGuard([stoppedServer] { ::kill(stoppedServer, SIGCONT); });
    if (display == Screen::Stopped)
        QCOMPARE(::kill(stoppedServer, SIGSTOP), 0);
    const Outcome outcome =
            runWithDisplay(state, display == Screen::Stopped ? m_stopped.display() : QString(), arguments);
    qInfo("exit code %d after %lld ms%s%s", outcome.code, outcome.ms, outcome.errorLines.isEmpty() ? "" : ": ",
          qPrintable(outcome.errorLines.join(u'|')));

    QVERIFY2(outcome.exited, "the start was killed by a signal (an abort, a crash) or hung");
    QCOMPARE(outcome.code, code);
    if (code == 1) {
        // One line that says why; a start that finds nothing to show its icon on.
        QCOMPARE(outcome.errorLines.size(), 1);
        QVERIFY2(outcome.errorLines.constFirst().startsWith(QStringLiteral("KivvleHelper: no display")),
                 qPrintable(outcome.errorLines.constFirst()));
    } else {
        QCOMPARE(outcome.errorLines, QStringList());
    }
    if (instance == Instance::Running) {
        // The instance took the message and, for "-q", ended with 0.
        if (arguments == QStringList{QStringLiteral("-q")}) {
            QVERIFY(helper.waitForExit(20000));
            QCOMPARE(helper.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(helper.process().exitCode(), 0);
        } else {
            QCOMPARE(helper.process().state(), QProcess::Running);
            helper.quit();
        }
    }
}

void TestHostileStart::settingsFileNotRegular_data()
{
    QTest::addColumn<QString>("file"); // below the config folder
    QTest::addColumn<QString>("kind");

    QTest::addRow("FIFO at the settings file") << QStringLiteral("Ardentile/Kivvle.conf") << QStringLiteral("fifo");
    QTest::addRow("FIFO at the organisation's file")
        << QStringLiteral("Ardentile.conf") << QStringLiteral("fifo");
    QTest::addRow("link to a device that never ends")
        << QStringLiteral("Ardentile/Kivvle.conf") << QStringLiteral("/dev/zero");
    QTest::addRow("link to a terminal") << QStringLiteral("Ardentile/Kivvle.conf") << QStringLiteral("/dev/tty");
}

void TestHostileStart::settingsFileNotRegular()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);

    const QString state = m_dir.filePath(QStringLiteral("state%1").arg(++m_row));
    HelperProcess helper(Program, state, m_dir.path());
    const QString path = state + QStringLiteral("/config/") + file;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    // The settings file where QSettings looks for it.
    if (file == QLatin1String("Ardentile/Kivvle.conf"))
        QCOMPARE(path, UserSettings::filePath(state + QStringLiteral("/config")));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(kind, path));

    QVERIFY2(helper.start() && helper.waitForIcon(), "no icon: the start is stuck reading its settings");
    QCOMPARE(helper.handOff({QStringLiteral("-q")}), 0);
    QVERIFY(helper.waitForExit(20000));
    QCOMPARE(helper.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestHostileStart)

#include "tst_hostilestart.moc"
