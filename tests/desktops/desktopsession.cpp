#include "desktopsession.h"

#include "sessiontools.h"
#include "virtualdesktop.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <functional>

#include <signal.h>
#include <unistd.h>

using namespace SessionTools;

namespace {

// Host start-up measured 1.3-2 s on an idle machine, over 25 s on a loaded one.
constexpr int HostWait = 120000;

// The session id and state of a process, from /proc/PID/stat; -1 when it is gone.
qint64 sessionOf(qint64 pid, char *state = nullptr)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold blanks; the fields after it do not.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 4)
        return -1;
    if (state)
        *state = fields.at(0).isEmpty() ? '?' : fields.at(0).at(0);
    return fields.at(3).toLongLong();
}

QList<qint64> allProcesses()
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && pid != ::getpid())
            pids << pid;
    }
    return pids;
}

bool alive(qint64 pid)
{
    char state = '?';
    return sessionOf(pid, &state) >= 0 && state != 'Z' && state != 'X';
}

} // namespace

DesktopSession::~DesktopSession()
{
    QList<qint64> sessions;
    for (const auto &process : m_processes) {
        if (process->processId() > 0)
            sessions << process->processId();
    }
    endSessions(sessions);
    // Whatever left its session (a daemon forks and calls setsid) still carries the mark.
    if (!m_mark.isEmpty()) {
        QList<qint64> marked;
        const QByteArray mark = m_mark.toLatin1();
        for (const qint64 pid : allProcesses()) {
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (environ.open(QIODevice::ReadOnly) && environ.readAll().contains(mark))
                marked << pid;
        }
        for (const qint64 pid : std::as_const(marked))
            ::kill(pid_t(pid), SIGKILL);
    }
    for (const auto &process : m_processes)
        process->waitForFinished(1000);
    if (!m_busName.isEmpty())
        QDBusConnection::disconnectFromBus(m_busName);
}

void DesktopSession::endSessions(const QList<qint64> &sessions) const
{
    const auto members = [&sessions] {
        QList<qint64> pids;
        for (const qint64 pid : allProcesses()) {
            if (sessions.contains(sessionOf(pid)) && alive(pid))
                pids << pid;
        }
        return pids;
    };
    for (const qint64 pid : members())
        ::kill(pid_t(pid), SIGTERM);
    if (!VirtualDesktop::waitFor([&] {
            // Reap our own children as they end.
            for (const auto &process : m_processes)
                process->waitForFinished(0);
            return members().isEmpty();
        }, 5000)) {
        for (const qint64 pid : members())
            ::kill(pid_t(pid), SIGKILL);
        VirtualDesktop::waitFor([&] {
            for (const auto &process : m_processes)
                process->waitForFinished(0);
            return members().isEmpty();
        }, 5000);
    }
}

QProcess *DesktopSession::launch(const QString &program, const QStringList &arguments,
                                 const QProcessEnvironment &environment, bool readOutput)
{
    std::unique_ptr<QProcess> process = SessionTools::startPart(m_logDir, program, arguments, environment, readOutput, true, 10000);
    if (!process)
        return nullptr;
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

QString DesktopSession::startBus(QString *address)
{
    QProcess *daemon = launch(QStringLiteral("dbus-daemon"),
                              {QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")}, m_clients, true);
    if (!daemon)
        return QStringLiteral("dbus-daemon did not start (is the dbus package installed?)");
    *address = QString::fromLatin1(readLine(daemon, 20000));
    return address->isEmpty() ? QStringLiteral("dbus-daemon did not print its address") : QString();
}

QString DesktopSession::start(const QString &stateDir)
{
    m_logDir = stateDir + QStringLiteral("/logs");
    const QString runtime = stateDir + QStringLiteral("/runtime");
    // Fresh settings every time; the caches (KDE's service cache) may stay.
    for (const char *fresh : {"config", "data", "runtime"})
        QDir(stateDir + u'/' + QLatin1String(fresh)).removeRecursively();
    for (const char *dir : {"logs", "config", "data", "cache", "runtime"}) {
        if (!QDir().mkpath(stateDir + u'/' + QLatin1String(dir)))
            return QStringLiteral("cannot make %1").arg(stateDir);
    }
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    m_mark = QStringLiteral("KIVVLE_DESKTOP_SESSION=") + QUuid::createUuid().toString(QUuid::Id128);
    m_clients = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                             "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "KDE_FULL_SESSION"})
        m_clients.remove(QString::fromLatin1(name));
    m_clients.insert(m_mark.section(u'=', 0, 0), m_mark.section(u'=', 1));
    m_clients.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    m_clients.insert(QStringLiteral("XDG_CONFIG_HOME"), stateDir + QStringLiteral("/config"));
    m_clients.insert(QStringLiteral("XDG_DATA_HOME"), stateDir + QStringLiteral("/data"));
    m_clients.insert(QStringLiteral("XDG_CACHE_HOME"), stateDir + QStringLiteral("/cache"));

    // The display first: services the bus starts need it.
    QString xvfbError;
    const QByteArray number = VirtualDesktop::startXvfb(
        QSize(1024, 768),
        [this](const QStringList &arguments) { return launch(QStringLiteral("Xvfb"), arguments, m_clients, true); },
        [this](QProcess *xvfb) {
            xvfb->kill();
            xvfb->waitForFinished(5000);
            // Its end is no failure of the session.
            m_processes.erase(std::find_if(m_processes.begin(), m_processes.end(),
                                           [xvfb](const auto &process) { return process.get() == xvfb; }));
        },
        20000, &xvfbError);
    if (number.isEmpty())
        return xvfbError;
    m_clients.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(number));
    m_clients.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (m_kind == Kind::Plasma) {
        // kded5 loads the StatusNotifierWatcher only in a full KDE session.
        m_clients.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
        m_clients.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
        m_clients.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    } else {
        m_clients.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
        m_clients.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
        // The shell ends without a system bus; a bus of its own stands in.
        QString system;
        const QString error = startBus(&system);
        if (!error.isEmpty())
            return error;
        m_clients.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), system);
    }
    if (!VirtualDesktop::waitFor([this] { return x11().answers(); }, 20000))
        return QStringLiteral("Xvfb did not answer");

    QString address;
    const QString error = startBus(&address);
    if (!error.isEmpty())
        return error;
    m_busName = QStringLiteral("desktop-session-") + QUuid::createUuid().toString(QUuid::Id128);
    if (!QDBusConnection::connectToBus(address, m_busName).isConnected())
        return QStringLiteral("cannot connect to the session bus %1").arg(address);
    m_clients.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);

    if (m_kind == Kind::Gnome) {
        // The extension must be on before the shell starts.
        int code = -1;
        runClient(QStringLiteral("gsettings"),
                  {QStringLiteral("set"), QStringLiteral("org.gnome.shell"), QStringLiteral("enabled-extensions"),
                   QStringLiteral("['ubuntu-appindicators@ubuntu.com']")}, &code);
        if (code != 0)
            return QStringLiteral("gsettings could not enable the AppIndicator extension");
    }
    m_environment = m_clients;
    return QString();
}

QString DesktopSession::startTray()
{
    m_tray.clear();
    if (m_kind == Kind::Plasma) {
        QProcess *kded = launch(QStringLiteral("kded5"), {}, m_clients);
        QProcess *tray = launch(QStringLiteral("plasmawindowed"), {QStringLiteral("org.kde.plasma.systemtray")}, m_clients);
        if (!kded || !tray)
            return QStringLiteral("kded5 or plasmawindowed did not start (package plasma-workspace)");
        m_tray = {kded, tray};
    } else {
        QProcess *shell = launch(QStringLiteral("gnome-shell"),
                                 {QStringLiteral("--x11"), QStringLiteral("--replace"), QStringLiteral("--sm-disable")},
                                 m_clients);
        if (!shell)
            return QStringLiteral("gnome-shell did not start (packages gnome-shell, gnome-shell-extension-appindicator)");
        m_tray = {shell};
    }
    if (!VirtualDesktop::waitFor([this] {
            for (QProcess *process : m_tray) {
                if (process->waitForFinished(0) || process->state() == QProcess::NotRunning)
                    return true;
            }
            return hostRegistered(bus());
        }, HostWait))
        return QStringLiteral("no StatusNotifierItem host registered within %1 s").arg(HostWait / 1000);
    for (QProcess *process : m_tray) {
        if (process->state() == QProcess::NotRunning)
            return endOf(*process);
    }
    return QString();
}

void DesktopSession::stopTray()
{
    QList<qint64> sessions;
    for (QProcess *process : m_tray) {
        if (process->processId() > 0)
            sessions << process->processId();
    }
    endSessions(sessions);
    m_tray.clear();
    // The watcher leaves the bus with its process.
    VirtualDesktop::waitFor([this] {
        const QDBusReply<bool> reply = bus().interface()->isServiceRegistered(WatcherService);
        return reply.isValid() && !reply.value();
    }, 10000);
}

QStringList DesktopSession::registeredItems() const
{
    return SessionTools::registeredItems(bus());
}

uint DesktopSession::processOf(const QString &service) const
{
    return SessionTools::processOf(bus(), service);
}

QByteArray DesktopSession::runClient(const QString &program, const QStringList &arguments, int *exitCode) const
{
    return SessionTools::runClient(m_clients, program, arguments, exitCode, 30000);
}

X11Input DesktopSession::x11() const
{
    return X11Input(m_clients, 30000);
}

QStringList DesktopSession::embeddedWindows(const QString &instanceName) const
{
    QStringList embedded;
    const QStringList windows = x11().windows(X11Input::Match::Instance, instanceName, false);
    for (const QString &window : windows) {
        // A window the tray took in has a parent other than the root window.
        QString root, parent;
        const QList<QByteArray> lines = runClient(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), window}).split('\n');
        for (const QByteArray &line : lines) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.startsWith("Root window id:"))
                root = QString::fromLatin1(trimmed.mid(15).trimmed().split(' ').value(0));
            else if (trimmed.startsWith("Parent window id:"))
                parent = QString::fromLatin1(trimmed.mid(17).trimmed().split(' ').value(0));
        }
        if (!parent.isEmpty() && parent != root)
            embedded << window;
    }
    return embedded;
}
