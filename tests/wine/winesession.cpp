#include "winesession.h"

#include "x11input.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

WineSession::WineSession(const QString &dir)
    : m_prefix(dir + QStringLiteral("/prefix")), m_log(dir + QStringLiteral("/wine.log"))
{
    startGuard();
}

WineSession::~WineSession()
{
    if (QFileInfo::exists(m_prefix))
        stopServer();
    if (m_guard) {
        // Its input closes: it stops the (already stopped) server and ends.
        m_guard->closeWriteChannel();
        if (!m_guard->waitForFinished(90000)) {
            m_guard->kill();
            m_guard->waitForFinished(5000);
        }
    }
}

QString WineSession::loader()
{
    const QString debian = QStringLiteral("/usr/lib/wine/wine64");
    if (QFileInfo(debian).isExecutable())
        return debian;
    return QStandardPaths::findExecutable(QStringLiteral("wine64"));
}

static QString serverOf(const QString &loader)
{
    const QString beside = QFileInfo(loader).absolutePath() + QStringLiteral("/wineserver");
    return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("wineserver");
}

// The loader's words when a new prefix's first boot went wrong before the
// prefix had its system folder (see create()).
static const char bootLoaderError[] = "could not load kernel32.dll";

QString WineSession::create()
{
    if (loader().isEmpty())
        return QStringLiteral("wine64 is not installed");
    // The loader of a new prefix first runs "wineboot --init", which fills
    // C:\windows\system32, and waits for it; then it loads kernel32.dll from
    // there. Seen beside a full parallel test run: that wait ended before the
    // folder was filled, and the boot ended within seconds with exactly this
    // message, leaving a prefix not worth repairing. Only that failure gets
    // one more attempt, in a new prefix; every other one is reported as is.
    QString failed;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const qint64 logStart = QFileInfo(m_log).size();
        failed = boot();
        if (failed.isEmpty())
            break;
        const QByteArray messages = logSince(logStart);
        failed += QStringLiteral("; Wine said: ") + QString::fromLocal8Bit(messages).trimmed();
        if (attempt == 2 || !messages.contains(bootLoaderError))
            return failed;
        std::fprintf(stderr, "wine: the first boot of the prefix ended with \"%s\"; once more with a new prefix\n",
                     bootLoaderError);
        stopServer();
        if (!QDir(m_prefix).removeRecursively())
            return failed + QStringLiteral("; and the prefix could not be removed");
    }
    stopServer();
    // Z: would show the whole Linux root, with whatever space it has left.
    if (!QFile::remove(m_prefix + QStringLiteral("/dosdevices/z:")))
        return QStringLiteral("cannot take drive Z: away");
    return {};
}

QString WineSession::boot() const
{
    QProcess boot;
    start(boot, QStringLiteral("wineboot"), {QStringLiteral("-i")});
    if (!boot.waitForFinished(240000) || boot.exitStatus() != QProcess::NormalExit || boot.exitCode() != 0) {
        boot.kill();
        boot.waitForFinished(5000);
        return QStringLiteral("wineboot -i failed (%1): %2")
            .arg(boot.errorString(), QString::fromLocal8Bit(boot.readAllStandardOutput()));
    }
    return {};
}

// What Wine's processes wrote to the log from offset on, also what is not
// yet forwarded to the test's output.
QByteArray WineSession::logSince(qint64 offset) const
{
    QFile log(m_log);
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return {};
    return log.readAll();
}

QString WineSession::windowsPath(const QString &linuxPath) const
{
    const QString relative = QDir(driveC()).relativeFilePath(linuxPath);
    QString path = QStringLiteral("C:\\") + relative;
    path.replace(u'/', u'\\');
    if (path.endsWith(u'.'))
        path.chop(1);
    return path;
}

bool WineSession::mapDrive(QChar letter, const QString &target, const QString &device) const
{
    const QString link = m_prefix + QStringLiteral("/dosdevices/") + letter.toLower() + u':';
    QFile::remove(link);
    QFile::remove(link + u':');
    return QFile::link(target, link) && (device.isEmpty() || QFile::link(device, link + u':'));
}

// A process that outlives the test if need be: it waits for its standard
// input to close, which only the test holds (Qt opens its pipes close-on-exec,
// so no Windows program inherits it), then ends what runs in the prefix.
// Arguments: wineserver, prefix. Its own output goes nowhere, and it carries
// no WINEPREFIX of its own, so it never counts as a process of the prefix.
static const char guardScript[] = R"(cat >/dev/null
WINEPREFIX="$2" "$1" -k
WINEPREFIX="$2" timeout 60 "$1" -w
for environ in /proc/[0-9]*/environ; do
    if grep -qzxF "WINEPREFIX=$2" "$environ" 2>/dev/null; then
        pid=${environ#/proc/}
        kill -KILL "${pid%/environ}" 2>/dev/null
    fi
done
exit 0
)";

void WineSession::startGuard()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WINEPREFIX"));
    m_guard = std::make_unique<QProcess>();
    m_guard->setProcessEnvironment(environment);
    m_guard->setStandardOutputFile(QProcess::nullDevice());
    m_guard->setStandardErrorFile(QProcess::nullDevice());
    m_guard->start(QStringLiteral("bash"), {QStringLiteral("-c"), QString::fromLatin1(guardScript),
                                            QStringLiteral("kivvle-wine-guard"), serverOf(loader()), m_prefix});
    if (!m_guard->waitForStarted(10000))
        m_guard.reset();
}

QList<qint64> WineSession::processes() const
{
    QList<qint64> found;
    const QByteArray wanted = "WINEPREFIX=" + QFile::encodeName(m_prefix);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid == ::getpid())
            continue;
        // A zombie has no environment left: it holds nothing any more.
        QFile environ(QStringLiteral("/proc/") + entry + QStringLiteral("/environ"));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        if (environ.readAll().split('\0').contains(wanted))
            found << pid;
    }
    return found;
}

void WineSession::stopServer() const
{
    const QString server = serverOf(loader());
    QProcess kill;
    kill.setProcessEnvironment(environment());
    kill.start(server, {QStringLiteral("-k")});
    if (!kill.waitForFinished(30000)) {
        kill.kill();
        kill.waitForFinished(5000);
    }
    QProcess wait;
    wait.setProcessEnvironment(environment());
    wait.start(server, {QStringLiteral("-w")});
    if (!wait.waitForFinished(60000)) {
        wait.kill();
        wait.waitForFinished(5000);
    }
    // A process that was still starting when the server went (it had not
    // yet connected) is not the server's to end; end it here, by its id.
    for (int round = 0; round < 20; ++round) {
        const QList<qint64> left = processes();
        if (left.isEmpty())
            break;
        for (const qint64 pid : left) {
            std::fprintf(stderr, "wine: ending process %lld of the prefix, left after wineserver -k\n", pid);
            ::kill(pid_t(pid), SIGKILL);
        }
        QTest::qWait(500);
    }
    forwardLog();
}

// Wine's and the programs' messages go to the test's output once nothing
// that wrote them runs any more.
void WineSession::forwardLog() const
{
    QFile log(m_log);
    if (!log.open(QIODevice::ReadOnly) || log.size() <= m_logForwarded)
        return;
    log.seek(m_logForwarded);
    const QByteArray text = log.readAll();
    m_logForwarded += text.size();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

QProcessEnvironment WineSession::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test's own Qt and sanitizer settings are not the Windows program's.
    const QStringList names = environment.keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("QT_")) || name.startsWith(QLatin1String("ASAN_"))
            || name.startsWith(QLatin1String("UBSAN_")) || name.startsWith(QLatin1String("XDG_")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("WINEPREFIX"), m_prefix);
    // Quiet, unless KIVVLE_WINEDEBUG asks for Wine's traces (+systray,+event).
    environment.insert(QStringLiteral("WINEDEBUG"), qEnvironmentVariable("KIVVLE_WINEDEBUG", QStringLiteral("-all")));
    // No Mono or Gecko prompts; and no menu entries of the Linux desktop for
    // the Start-menu entries that installers make.
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml=;winemenubuilder.exe=d"));
    environment.insert(m_extra);
    return environment;
}

void WineSession::start(QProcess &process, const QString &program, const QStringList &arguments,
                        const QString &workDir) const
{
    process.setProcessEnvironment(environment());
    // drive_c comes with the prefix; before that, the folder holding it.
    const QString home = QFileInfo::exists(driveC()) ? driveC() : QFileInfo(m_prefix).absolutePath();
    process.setWorkingDirectory(workDir.isEmpty() ? home : workDir);
    // Wine's service processes started along with this one inherit its
    // standard error and may outlive it: the log, never the test's output.
    process.setStandardErrorFile(m_log, QIODevice::Append);
    process.start(loader(), QStringList{program} + arguments);
}

int WineSession::run(const QString &program, const QStringList &arguments, QByteArray *output,
                     int timeoutMs) const
{
    QProcess process;
    start(process, program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    const QByteArray out = process.readAllStandardOutput();
    if (output) {
        *output = out;
    } else {
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString WineSession::exportKey(const QString &key) const
{
    const QString file = driveC() + QStringLiteral("/kivvle-export.reg");
    QFile::remove(file);
    QByteArray ignored;
    if (run(QStringLiteral("reg"), {QStringLiteral("export"), key, windowsPath(file), QStringLiteral("/y")}, &ignored) != 0)
        return {};
    QFile exported(file);
    if (!exported.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = exported.readAll();
    exported.close();
    QFile::remove(file);
    // reg.exe writes UTF-16 with a byte order mark, as Windows' does.
    if (!content.startsWith("\xff\xfe"))
        return QString::fromUtf8(content);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(content.constData() + 2), (content.size() - 2) / 2);
}

namespace WineDesktop {

// Wine's explorer.exe draws the tray icons, balloons and tool tips. An icon
// sits in the tray bar at the top of the screen and is no bigger than it; a
// balloon has a title line and its text, so it is taller than a tool tip.
QStringList trayIcons()
{
    QStringList found;
    const QStringList windows = X11Input().visibleWindows(QStringLiteral("explorer\\.exe"));
    for (const QString &window : windows) {
        const QRect area = X11Input().windowGeometry(window);
        if (!area.isEmpty() && area.width() <= 32 && area.height() <= 32 && area.top() < 24)
            found << window;
    }
    return found;
}

QStringList balloons()
{
    QStringList found;
    const QStringList windows = X11Input().visibleWindows(QStringLiteral("explorer\\.exe"));
    for (const QString &window : windows) {
        if (X11Input().windowGeometry(window).height() >= 40)
            found << window;
    }
    return found;
}

QStringList programWindows(const QString &exeName)
{
    // Wine names the X windows after the executable in lower case.
    return X11Input().visibleWindows(QRegularExpression::escape(exeName.toLower()));
}

void click(const QString &window, const QString &button)
{
    const QRect area = X11Input().windowGeometry(window);
    X11Input().click(window, QPoint(area.width() / 2, area.height() / 2), button.toInt());
}

void keys(const QStringList &names)
{
    X11Input().keys(names, 100);
}

} // namespace WineDesktop

BalloonWatch::BalloonWatch()
{
    connect(&m_timer, &QTimer::timeout, this, &BalloonWatch::poll);
    m_timer.start(200);
    poll();
}

void BalloonWatch::poll()
{
    const QStringList now = WineDesktop::balloons();
    for (const QString &window : now) {
        if (!m_seen.contains(window))
            m_seen << window;
    }
}

WineProgram::WineProgram(const WineSession &session, const QString &program, const QStringList &arguments,
                         const QString &workDir)
    : m_session(session), m_program(program), m_arguments(arguments), m_workDir(workDir),
      m_process(std::make_unique<QProcess>())
{
}

WineProgram::~WineProgram()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool WineProgram::startAndDock(int ms)
{
    const QStringList before = WineDesktop::trayIcons();
    m_session.start(*m_process, m_program, m_arguments, m_workDir);
    if (!m_process->waitForStarted(10000))
        return false;
    // Wine's explorer makes small windows of its own for a moment (a tool
    // tip or balloon before it takes its size): the icon is the new window
    // that is still there, in the same place, a poll later.
    QString candidate;
    QRect candidateArea;
    return QTest::qWaitFor([&] {
        const QStringList now = WineDesktop::trayIcons();
        QString found;
        for (const QString &window : now) {
            if (!before.contains(window)) {
                found = window;
                break;
            }
        }
        const QRect area = found.isEmpty() ? QRect() : X11Input().windowGeometry(found);
        if (!found.isEmpty() && found == candidate && area == candidateArea) {
            m_icon = found;
            return true;
        }
        candidate = found;
        candidateArea = area;
        if (!found.isEmpty())
            QTest::qWait(200);
        return m_process->state() == QProcess::NotRunning;
    }, ms) && !m_icon.isEmpty();
}

bool WineProgram::waitForExit(int ms)
{
    return m_process->state() == QProcess::NotRunning || m_process->waitForFinished(ms);
}

int WineProgram::exitCode() const
{
    if (m_process->state() != QProcess::NotRunning || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}
