#include "snisession.h"

#include "sessiontools.h"
#include "virtualdesktop.h"
#include "x11input.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <functional>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

using namespace SessionTools;

namespace {

const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
// The X11 host's bar and the menus it draws carry this title.
const QString HostTitle = QStringLiteral("gtk-sni-tray-standalone");

// What sway said of XWayland, and what XWayland and the commands sway ran
// printed themselves (lines without sway's time stamp): the last of it,
// short enough for a test's failure message.
QString swaySays(const QString &log)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(no log %1)").arg(log);
    QStringList said;
    int taken = 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // wlroots tries the X display numbers in turn, one line for each taken.
        if (line.contains("Failed to bind socket")) {
            ++taken;
            continue;
        }
        const bool stamped = line.size() > 13 && line.at(2) == ':' && line.at(8) == '.' && line.at(13) == '[';
        // (Its echo of the configuration names XWayland too.)
        if (!line.trimmed().isEmpty() && !line.contains("sway/commands.c")
            && (!stamped || line.toLower().contains("xwayland")))
            said << QString::fromLocal8Bit(line);
    }
    return QStringLiteral("\nsway's log (%1 X display numbers found taken) says:\n").arg(taken)
           + said.mid(qMax<qsizetype>(0, said.size() - 8)).join(u'\n');
}

} // namespace

SniSession::~SniSession()
{
    // Newest first: the clients before their display and bus.
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        QProcess *process = it->get();
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(1000);
        }
    }
    if (!m_busName.isEmpty())
        QDBusConnection::disconnectFromBus(m_busName);
}

QProcess *SniSession::launch(const QString &program, const QStringList &arguments,
                             const QProcessEnvironment &environment, bool readOutput, const QString &logName)
{
    std::unique_ptr<QProcess> process =
        SessionTools::startPart(m_logDir, program, arguments, environment, readOutput, false, 5000, logName);
    if (!process)
        return nullptr;
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

QString SniSession::endedParts() const
{
    QString ended;
    for (const auto &process : m_processes) {
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(0))
            continue;
        ended += endOf(*process);
    }
    return ended.isEmpty() ? ended : withLogs(ended);
}

QString SniSession::keepLogs() const
{
    if (!m_keptLogs.isEmpty() || m_logDir.isEmpty())
        return m_keptLogs;
    // The test's folder goes when it ends, failed or not; these stay.
    static int kept = 0;
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/artefacts/")
                        + QStringLiteral("%1-%2-session-%3-%4-%5")
                              .arg(QCoreApplication::applicationName(),
                                   m_kind == Kind::Wayland ? QStringLiteral("wayland") : QStringLiteral("x11"),
                                   QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss")))
                              .arg(QCoreApplication::applicationPid())
                              .arg(++kept);
    if (!QDir().mkpath(dir))
        return m_keptLogs;
    const QFileInfoList logs = QDir(m_logDir).entryInfoList(QDir::Files);
    for (const QFileInfo &log : logs)
        QFile::copy(log.filePath(), dir + u'/' + log.fileName());
    if (!m_swayConfig.isEmpty())
        QFile::copy(m_swayConfig, dir + QStringLiteral("/sway-config"));
    m_keptLogs = dir;
    return m_keptLogs;
}

QString SniSession::withLogs(const QString &error) const
{
    const QString kept = keepLogs();
    if (kept.isEmpty() || error.contains(kept))
        return error;
    // Where the logs are goes first: a test's failure message is cut short.
    const qsizetype details = error.indexOf(u'\n');
    const QString where = QStringLiteral(" [the session's logs are kept in %1]").arg(kept);
    if (details < 0)
        return error + where;
    return error.left(details) + where + error.mid(details);
}

bool SniSession::waitForService(const QString &service, int ms) const
{
    return VirtualDesktop::waitFor([&] { return !owner(service).isEmpty(); }, ms);
}

QString SniSession::owner(const QString &service) const
{
    const QDBusReply<QString> reply = bus().interface()->serviceOwner(service);
    return reply.isValid() ? reply.value() : QString();
}

uint SniSession::processOf(const QString &service) const
{
    return SessionTools::processOf(bus(), service);
}

QString SniSession::start(const QString &stateDir, Parts parts)
{
    m_logDir = stateDir + QStringLiteral("/logs");
    QDir().mkpath(m_logDir);
    const QString runtime = stateDir + QStringLiteral("/runtime");
    const QString config = stateDir + QStringLiteral("/config");
    m_configDir = config;
    if (!QDir().mkpath(runtime) || !QDir().mkpath(config)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QStringLiteral("cannot make %1").arg(stateDir);

    // The session's own bus: nothing here meets another session.
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK", "QT_QPA_PLATFORM"})
        base.remove(QString::fromLatin1(name));
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    base.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    QProcess *daemon = launch(QStringLiteral("dbus-daemon"),
                              {QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")}, base, true);
    if (!daemon)
        return QStringLiteral("dbus-daemon did not start (is the dbus package installed?)");
    m_busAddress = QString::fromLatin1(readLine(daemon, 10000));
    if (m_busAddress.isEmpty())
        return QStringLiteral("dbus-daemon did not print its address");
    m_busName = QStringLiteral("sni-session-") + QUuid::createUuid().toString(QUuid::Id128);
    if (!QDBusConnection::connectToBus(m_busAddress, m_busName).isConnected())
        return QStringLiteral("cannot connect to the session bus %1").arg(m_busAddress);
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    m_clients = base;

    QString error = m_kind == Kind::X11 ? startX11(stateDir) : startWayland(stateDir);
    if (!error.isEmpty())
        return withLogs(error);
    for (const Part part : {Part::Watcher, Part::Host, Part::EmbeddingTray, Part::AccessibilityBus}) {
        if (parts.testFlag(part) && !(error = startPart(part)).isEmpty())
            return withLogs(error);
    }

    // Started before any program, so the bus never activates one of its own.
    if (!launch(m_notificationServer, m_notificationServerArguments, m_clients)
        || !waitForService(NotificationsService, 10000))
        return withLogs(m_notificationServer + QStringLiteral(" did not take org.freedesktop.Notifications"));

    m_environment = m_clients;
    // Under Wayland the program chooses its platform itself, as it does in
    // a user's session.
    if (m_kind == Kind::X11)
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return QString();
}

bool SniSession::hostRegistered() const
{
    return SessionTools::hostRegistered(bus());
}

QString SniSession::startPart(Part part)
{
    if (m_parts.contains(part))
        return QStringLiteral("that part runs already");
    QProcess *process = nullptr;
    switch (part) {
    case Part::Watcher:
        if (!(process = launch(QStringLiteral("status-notifier-watcher"), {}, m_clients))
            || !waitForService(WatcherService, 10000))
            return QStringLiteral("status-notifier-watcher did not start (package haskell-status-notifier-item-utils)");
        break;
    case Part::Host:
        if (m_host != Host::Standard) {
            const QString error = startPanel(&process);
            if (!error.isEmpty())
                return error;
            break;
        }
        if (m_kind == Kind::Wayland) {
            if (!(process = launch(QStringLiteral("swaybar"), {QStringLiteral("--bar_id"), QStringLiteral("kivvle")},
                                   m_clients)))
                return QStringLiteral("swaybar did not start");
        } else if (!(process = launch(QStringLiteral("gtk-sni-tray-standalone"),
                                      // A bar along the top with the items at its right end.
                                      {QStringLiteral("--top"), QStringLiteral("--end"), QStringLiteral("--size"),
                                       QStringLiteral("24")},
                                      m_clients))) {
            return QStringLiteral("gtk-sni-tray-standalone did not start (package haskell-gtk-sni-tray-utils)");
        }
        // With a watcher there, the host registers with it; without, it waits for one.
        if (!owner(WatcherService).isEmpty() && !VirtualDesktop::waitFor([this] { return hostRegistered(); }, 15000))
            return QStringLiteral("the host did not register with the watcher");
        if (m_kind == Kind::X11) {
            m_hostWindow.clear();
            VirtualDesktop::waitFor([this] {
                m_hostWindow = x11().windows(X11Input::Match::Title, HostTitle).value(0);
                return !m_hostWindow.isEmpty();
            }, 10000);
            if (m_hostWindow.isEmpty())
                return QStringLiteral("the host's bar did not show");
        }
        break;
    case Part::EmbeddingTray:
        if (m_kind != Kind::X11)
            return QStringLiteral("only X11 has embedding trays");
        {
            // A tray host that ends as it starts gets one more chance, as in
            // VirtualDesktop.
            bool shown = false;
            for (int attempt = 0; attempt < 2 && !shown; ++attempt) {
                if (process)
                    process->kill();
                process = launch(QStringLiteral("trayer"),
                                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                  QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                  QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
                                  QStringLiteral("true"), QStringLiteral("--transparent"), QStringLiteral("false")},
                                 m_clients);
                if (!process)
                    break;
                shown = VirtualDesktop::waitFor([this, process] {
                    return process->waitForFinished(0) || process->state() != QProcess::Running
                           || !x11().windows(X11Input::Match::Class, QStringLiteral("trayer"), false).isEmpty();
                }, 10000) && process->state() == QProcess::Running;
            }
            if (!shown)
                return QStringLiteral("trayer did not start (package trayer)") + endedParts();
        }
        break;
    case Part::AccessibilityBus:
        if (!(process = launch(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                               {QStringLiteral("--launch-immediately")}, m_clients))
            || !waitForService(QStringLiteral("org.a11y.Bus"), 10000))
            return QStringLiteral("at-spi-bus-launcher did not start (package at-spi2-core)");
        break;
    }
    m_parts.insert(part, process);
    return QString();
}

QString SniSession::startPanel(QProcess **process)
{
    const bool waybar = m_host == Host::Waybar;
    if (waybar != (m_kind == Kind::Wayland))
        return QStringLiteral("waybar runs under Wayland, Xfce's panel on X11");
    // Its settings as a first login finds them: the panel would otherwise ask
    // which layout to use. (waybar reads its folder through wordexp(): a
    // blank in the path splits it, and it falls back to the system's bar.)
    if (waybar && m_configDir.contains(u' '))
        return QStringLiteral("waybar cannot read a configuration below a path with blanks: ") + m_configDir;
    const QString file = waybar ? m_configDir + QStringLiteral("/waybar/config")
                                : m_configDir + QStringLiteral("/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml");
    QDir().mkpath(QFileInfo(file).path());
    QFile::remove(file);
    if (waybar) {
        QFile config(file);
        if (!config.open(QIODevice::WriteOnly)
            || config.write(R"({"layer": "top", "position": "top", "height": 26, "modules-right": ["tray"],)"
                            R"( "tray": {"icon-size": 20}})") < 0)
            return QStringLiteral("cannot write ") + file;
    } else if (!QFile::copy(QStringLiteral("/etc/xdg/xfce4/panel/default.xml"), file)) {
        return QStringLiteral("no /etc/xdg/xfce4/panel/default.xml to start from (package xfce4-panel)");
    }
    const QString program = waybar ? QStringLiteral("waybar") : QStringLiteral("xfce4-panel");
    if (!(*process = launch(program, {}, m_clients)))
        return program + QStringLiteral(" did not start");
    // Its tray owns the watcher's name and registers as the host; xfconfd,
    // which the panel asks for its layout, is started by the bus.
    QProcess *panel = *process;
    if (!VirtualDesktop::waitFor([&] { return panel->state() != QProcess::Running || hostRegistered(); }, 120000)
        || panel->state() != QProcess::Running)
        return program + QStringLiteral("'s tray did not register as the host") + endedParts();
    return {};
}

void SniSession::stopPart(Part part)
{
    QProcess *process = m_parts.take(part);
    if (!process)
        return;
    // Killed, as a crash or a logout leaves it: nothing is unregistered first.
    forget(process);
    if (part == Part::Host)
        m_hostWindow.clear();
}

void SniSession::forget(QProcess *process)
{
    process->kill();
    process->waitForFinished(5000);
    // Its end is no failure of the session.
    for (auto it = m_processes.begin(); it != m_processes.end(); ++it) {
        if (it->get() == process) {
            m_processes.erase(it);
            break;
        }
    }
}

QString SniSession::startX11(const QString &stateDir)
{
    Q_UNUSED(stateDir)
    QString error;
    const QByteArray number = VirtualDesktop::startXvfb(
        m_screenSize,
        [this](const QStringList &arguments) { return launch(QStringLiteral("Xvfb"), arguments, m_clients, true); },
        [this](QProcess *xvfb) { forget(xvfb); }, 10000, &error);
    if (number.isEmpty())
        return error;
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    m_clients.insert(QStringLiteral("DISPLAY"), m_display);
    m_clients.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
    if (!VirtualDesktop::waitFor([this] { return x11().answers(); }, 10000))
        return QStringLiteral("Xvfb did not answer on %1").arg(m_display);

    return QString();
}

QString SniSession::startWayland(const QString &stateDir)
{
    // sway does not run as root; as root it runs as nobody, in a folder of its own.
    const QString swayDir = stateDir + QStringLiteral("/sway");
    if (!QDir().mkpath(swayDir))
        return QStringLiteral("cannot make %1").arg(swayDir);
    QFile configFile(swayDir + QStringLiteral("/config"));
    if (!configFile.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the sway configuration");
    m_swayConfig = configFile.fileName();
    const passwd *self = ::getpwuid(::geteuid());
    if (!self)
        return QStringLiteral("who am I?");
    const QString selfName = QString::fromLocal8Bit(self->pw_name);
    const QString displayFile = swayDir + QStringLiteral("/display");
    configFile.write(QStringLiteral("output HEADLESS-1 resolution %1x%2 scale %3\n")
                         .arg(1024 * m_outputScale).arg(768 * m_outputScale).arg(m_outputScale).toLatin1());
    // XWayland as a sway session has it, started with sway rather than by
    // its first client, so that its start shows in sway's log by itself.
    // The bar is started here, as this user, so it talks to the session's bus.
    configFile.write("xwayland force\n"
                     "bar {\n    id kivvle\n    swaybar_command ");
    // By that name, doing nothing.
    const QString barCommand = swayDir + u'/' + m_barCommandName;
    if (!QFile::link(QStringLiteral("/bin/true"), barCommand))
        return QStringLiteral("cannot make %1").arg(barCommand);
    configFile.write(barCommand.toLocal8Bit() + "\n    position ");
    configFile.write(m_barAtBottom ? "bottom\n" : "top\n");
    configFile.write("    height 24\n    tray_output *\n}\n");
    // The X display sway gives its clients; "none" when it got no XWayland.
    configFile.write(QStringLiteral("exec sh -c 'echo \"${DISPLAY:-none}\" > \"%1.new\" && mv \"%1.new\" \"%1\"'\n")
                         .arg(displayFile)
                         .toLocal8Bit());
    configFile.close();

    QProcessEnvironment sway;
    sway.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    sway.insert(QStringLiteral("HOME"), swayDir);
    sway.insert(QStringLiteral("XDG_RUNTIME_DIR"), swayDir);
    sway.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    sway.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    sway.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    QString program = QStringLiteral("sway");
    // --verbose: how XWayland started goes to the log, and wlroots passes
    // on what XWayland itself prints.
    QStringList arguments{QStringLiteral("--verbose"), QStringLiteral("--config"), configFile.fileName()};
    // As sway's user: XWayland lets in only its own user at first.
    QStringList asSwayUser;
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody)
            return QStringLiteral("no user nobody to run sway as");
        // Its folder and the way there must be open to it.
        for (QString dir = stateDir; dir != QDir::rootPath() && !dir.isEmpty(); dir = QFileInfo(dir).path()) {
            if (dir == QDir::tempPath())
                break;
            QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ExeOther | QFile::ExeGroup);
        }
        if (::chown(QFile::encodeName(swayDir).constData(), nobody->pw_uid, nobody->pw_gid) != 0
            || ::chown(QFile::encodeName(configFile.fileName()).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
            return QStringLiteral("cannot hand %1 to nobody").arg(swayDir);
        QFile::setPermissions(swayDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        asSwayUser = QStringList{QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                 QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups")};
        arguments = asSwayUser
                    // Changing the user clears the parent-death signal; set it again.
                    + QStringList{QStringLiteral("--pdeathsig=TERM"), program} + arguments;
        program = QStringLiteral("setpriv");
    }
    QProcess *swayProcess = launch(program, arguments, sway, false, QStringLiteral("sway"));
    if (!swayProcess)
        return QStringLiteral("sway did not start (is the sway package installed?)");
    const QString swayLog = swayProcess->objectName();
    const auto swayEnded = [swayProcess] {
        return swayProcess->waitForFinished(0) || swayProcess->state() != QProcess::Running;
    };
    const QString socket = swayDir + QStringLiteral("/wayland-1");
    QString ipc;
    VirtualDesktop::waitFor([&] {
        const QStringList sockets = QDir(swayDir).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        ipc = sockets.isEmpty() ? QString() : swayDir + u'/' + sockets.constFirst();
        return swayEnded() || (QFileInfo::exists(socket) && !ipc.isEmpty());
    }, 30000);
    if (swayEnded())
        return QStringLiteral("sway ended as it started:\n") + endOf(*swayProcess);
    if (!QFileInfo::exists(socket) || ipc.isEmpty())
        return QStringLiteral("sway did not open its sockets in %1").arg(swayDir) + swaySays(swayLog);
    // An absolute path: the clients keep runtime folders of their own.
    m_clients.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    m_clients.insert(QStringLiteral("SWAYSOCK"), ipc);
    m_display = socket;
    QByteArray xDisplay;
    VirtualDesktop::waitFor([&] {
        QFile file(displayFile);
        return swayEnded() || (file.open(QIODevice::ReadOnly) && !(xDisplay = file.readAll().trimmed()).isEmpty());
    }, 30000);
    if (xDisplay.isEmpty())
        return QStringLiteral("sway did not run its exec command")
               + (swayEnded() ? QStringLiteral("\n") + endOf(*swayProcess) : swaySays(swayLog));
    if (xDisplay == "none")
        return QStringLiteral("sway started without XWayland (is the xwayland package installed?)") + swaySays(swayLog);
    m_clients.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(xDisplay));

    // sway's user lets this one in to the X server, as a session's own user
    // is let in. XWayland may still be starting: each try waits until it
    // answers, and one that ended is tried again while sway runs.
    QString xhost = QStringLiteral("xhost");
    QStringList xhostArguments{QStringLiteral("+si:localuser:") + selfName};
    if (!asSwayUser.isEmpty()) {
        xhostArguments = asSwayUser + QStringList{xhost} + xhostArguments;
        xhost = QStringLiteral("setpriv");
    }
    QString xhostSaid;
    bool allowed = false;
    const QDeadlineTimer allowing(30000);
    while (!allowed && !swayEnded() && !allowing.hasExpired()) {
        QProcess client;
        client.setProcessEnvironment(m_clients);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(xhost, xhostArguments);
        if (!client.waitForFinished(int(qMax<qint64>(1000, allowing.remainingTime())))) {
            client.kill();
            client.waitForFinished(1000);
        }
        xhostSaid = QString::fromLocal8Bit(client.readAll()).trimmed();
        allowed = client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
        if (!allowed)
            QThread::msleep(250);
    }
    if (!allowed)
        return QStringLiteral("XWayland on %1 did not let this user in (xhost: %2)")
                   .arg(QString::fromLatin1(xDisplay), xhostSaid)
               + (swayEnded() ? QStringLiteral("\n") + endOf(*swayProcess) : swaySays(swayLog));

    // A headless compositor has no input devices: a keyboard kept for the
    // session (a key sent from a keyboard that has just appeared can be lost
    // while clients take it up) and a pointer for real clicks.
    if (!launch(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("86400000")}, m_clients))
        return QStringLiteral("wtype did not start (package wtype)");
    m_pointer = launch(QStringLiteral("python3"), {QStringLiteral(KIVVLE_WLPOINTER), QStringLiteral("1024"),
                                                   QStringLiteral("768")}, m_clients, true);
    if (!m_pointer || readLine(m_pointer, 10000).trimmed() != "ok")
        return QStringLiteral("no virtual pointer on sway");

    return QString();
}

QByteArray SniSession::runClient(const QString &program, const QStringList &arguments, int *exitCode) const
{
    return SessionTools::runClient(m_clients, program, arguments, exitCode, 20000);
}

X11Input SniSession::x11() const
{
    return X11Input(m_clients, 20000);
}

QStringList SniSession::registeredItems() const
{
    return SessionTools::registeredItems(bus());
}

QStringList SniSession::itemsOf(qint64 pid) const
{
    return SessionTools::itemsOf(bus(), pid);
}

QString SniSession::waitForItem(QProcess &process, int ms) const
{
    return SessionTools::waitForItem(bus(), process, ms);
}

QStringList SniSession::visibleWindows(const QString &instanceName) const
{
    // Under Wayland: XWayland's windows.
    return x11().visibleWindows(instanceName);
}

QImage SniSession::windowImage(const QString &window) const
{
    if (m_kind == Kind::X11)
        return QImage::fromData(runClient(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("png:-")}));
    // What the compositor shows there.
    return screenImage(windowGeometry(window));
}

QRect SniSession::windowGeometry(const QString &window) const
{
    return x11().windowGeometry(window);
}

QSize SniSession::screenSize() const
{
    return x11().screenSize();
}

QImage SniSession::screenImage(const QRect &area) const
{
    if (m_kind == Kind::X11) {
        return QImage::fromData(runClient(QStringLiteral("import"),
                                          {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                           QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y()),
                                           QStringLiteral("png:-")}));
    }
    return QImage::fromData(runClient(QStringLiteral("grim"),
                                      {QStringLiteral("-g"),
                                       QStringLiteral("%1,%2 %3x%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height()),
                                       QStringLiteral("-")}));
}

namespace {

// The colours in columns from to to of the bar's top 24 rows (scaled).
int barColours(const QImage &bar, int scale, int from, int to)
{
    QSet<QRgb> found;
    for (int y = 0; y < 24 * scale; ++y) {
        for (int x = from; x < to; ++x)
            found.insert(bar.pixel(x, y));
    }
    return found.size();
}

} // namespace

bool SniSession::noItemDrawn() const
{
    const QImage bar = m_kind == Kind::X11 ? windowImage(m_hostWindow) : screenImage(barArea());
    const int scale = m_kind == Kind::Wayland ? m_outputScale : 1;
    if (bar.width() < 64 * scale || bar.height() < 24 * scale)
        return false;
    return barColours(bar, scale, m_kind == Kind::Wayland ? 64 * scale : 0, bar.width()) == 1;
}

bool SniSession::oneItemDrawn() const
{
    const QImage bar = m_kind == Kind::X11 ? windowImage(m_hostWindow) : screenImage(barArea());
    // In the output's pixels.
    const int scale = m_kind == Kind::Wayland ? m_outputScale : 1;
    if (bar.width() < 64 * scale || bar.height() < 24 * scale)
        return false;
    // The bar is one plain colour but for the items at its right end.
    const auto colours = [&bar, scale](int from, int to) { return barColours(bar, scale, from, to); };
    // (swaybar shows the workspaces' buttons at its left end.)
    const int from = m_kind == Kind::Wayland ? 64 * scale : 0;
    return colours(bar.width() - 24 * scale, bar.width()) > 4 && colours(from, bar.width() - 30 * scale) == 1;
}

QRect SniSession::barArea() const
{
    return m_kind == Kind::Wayland && m_barAtBottom ? QRect(0, 744, 1024, 24) : QRect(0, 0, 1024, 24);
}

QPoint SniSession::itemPoint() const
{
    return barArea().topLeft() + QPoint(1011, 12);
}

bool SniSession::clickItem(int button, bool doubleClick) const
{
    if (m_kind == Kind::X11 && m_hostWindow.isEmpty())
        return false;
    // The host fetches the item's properties after it registers, then draws
    // it; the item of a program that just ended may still be on its way out.
    if (!VirtualDesktop::waitFor([this] { return oneItemDrawn(); }, 10000)) {
        const QString shot = m_logDir + QStringLiteral("/bar-without-one-item.png");
        (m_kind == Kind::X11 ? windowImage(m_hostWindow) : screenImage(barArea())).save(shot);
        // What the watcher lists and who owns it, to tell a stale registration
        // from a host that kept an item the watcher dropped.
        QStringList listed;
        const QStringList items = registeredItems();
        for (const QString &item : items)
            listed << item + QStringLiteral(" (owner ") + owner(SessionTools::serviceOf(item)) + u')';
        qWarning("clickItem: the bar does not show exactly one item (%s; the watcher lists: %s)",
                 qPrintable(QFileInfo(shot).fileName() + QStringLiteral(" in ") + keepLogs()),
                 qPrintable(listed.isEmpty() ? QStringLiteral("none") : listed.join(QStringLiteral(", "))));
        return false;
    }
    // The bar spans the screen's width; with one item, it sits at the right end.
    if (m_kind == Kind::Wayland) {
        return X11Input::spaced([&] {
            if (!pointerClick(itemPoint(), button))
                return false;
            if (!doubleClick)
                return true;
            QThread::msleep(X11Input::DoubleClickGapMs);
            return pointerClick(itemPoint(), button);
        });
    }
    return x11().click(m_hostWindow, QPoint(1011, 11), button,
                       doubleClick ? X11Input::Clicks::Double : X11Input::Clicks::Single);
}

QString SniSession::openMenuWindow() const
{
    if (m_kind != Kind::X11)
        return {};
    const QStringList windows = x11().windows(X11Input::Match::Title, HostTitle);
    for (const QString &window : windows) {
        // The menu drops below the bar; the bar and GTK's helper windows do not.
        const QRect area = x11().windowGeometry(window);
        // Tool tips drop below the bar as well; the menu is the popup menu.
        if (window != m_hostWindow && area.y() >= 20 && area.height() > 30
            && runClient(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_WINDOW_TYPE")})
                   .contains("_NET_WM_WINDOW_TYPE_POPUP_MENU"))
            return window;
    }
    return {};
}

bool SniSession::keys(const QStringList &names) const
{
    if (m_kind == Kind::X11)
        return x11().keys(names);
    QStringList arguments;
    for (const QString &name : names)
        arguments << QStringLiteral("-k") << name;
    int code = -1;
    runClient(QStringLiteral("wtype"), arguments, &code);
    return code == 0;
}

bool SniSession::movePointer(QPoint to) const
{
    if (m_kind == Kind::X11)
        return x11().movePointer(to);
    return pointer(QStringLiteral("move %1 %2").arg(to.x()).arg(to.y()));
}

bool SniSession::click(QPoint at, int button) const
{
    if (m_kind == Kind::X11)
        return x11().click(at, button);
    return X11Input::spaced([&] { return pointerClick(at, button); });
}

bool SniSession::pointerClick(QPoint at, int button) const
{
    const QString name = button == 1 ? QStringLiteral("left") : button == 2 ? QStringLiteral("middle")
                                                                           : QStringLiteral("right");
    return movePointer(at) && pointer(QStringLiteral("click ") + name);
}

bool SniSession::pointer(const QString &command) const
{
    if (!m_pointer || m_pointer->state() != QProcess::Running)
        return false;
    m_pointer->write(command.toLatin1() + '\n');
    return readLine(m_pointer, 10000).trimmed() == "ok";
}

QList<QVariantMap> SniSession::notifications() const
{
    QList<QVariantMap> result;
    // Shown ones join the history once closed.
    runClient(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
    const QJsonArray history = QJsonDocument::fromJson(runClient(QStringLiteral("dunstctl"), {QStringLiteral("history")}))
                                   .object()
                                   .value(QStringLiteral("data"))
                                   .toArray()
                                   .at(0)
                                   .toArray();
    for (const QJsonValue &entry : history) {
        QVariantMap fields;
        const QJsonObject object = entry.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            fields.insert(it.key(), it.value().toObject().value(QStringLiteral("data")).toVariant());
        result.prepend(fields);   // dunst lists the newest first
    }
    return result;
}

QList<QVariantMap> SniSession::notificationsAbout(const QString &text) const
{
    QList<QVariantMap> about;
    const QList<QVariantMap> all = notifications();
    for (const QVariantMap &notification : all) {
        if (notification.value(QStringLiteral("body")).toString().contains(text))
            about << notification;
    }
    return about;
}

int SniSession::notificationsShown() const
{
    int code = -1;
    const QByteArray count = runClient(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")},
                                       &code);
    return code == 0 ? count.trimmed().toInt() : -1;
}

bool SniSession::clickNewestNotification() const
{
    int code = -1;
    runClient(QStringLiteral("dunstctl"), {QStringLiteral("action"), QStringLiteral("0")}, &code);
    return code == 0;
}

bool SniSession::screenshot(const QString &path) const
{
    int code = -1;
    if (m_kind == Kind::X11)
        runClient(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}, &code);
    else
        runClient(QStringLiteral("grim"), {path}, &code);
    return code == 0;
}

namespace Sni {

QVariant property(const QDBusConnection &bus, const QString &service, const QString &path, const QString &interface,
                  const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

namespace {

QString itemPath()
{
    return QStringLiteral("/StatusNotifierItem");
}

QString itemInterface()
{
    return QStringLiteral("org.kde.StatusNotifierItem");
}

struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray data;
};

QList<Pixmap> readPixmaps(const QDBusArgument &argument)
{
    QList<Pixmap> pixmaps;
    argument.beginArray();
    while (!argument.atEnd()) {
        Pixmap pixmap;
        argument.beginStructure();
        argument >> pixmap.width >> pixmap.height >> pixmap.data;
        argument.endStructure();
        pixmaps << pixmap;
    }
    argument.endArray();
    return pixmaps;
}

// What a host shows for a dbusmenu label: "_" marks the mnemonic, "__" is a "_".
QString shownLabel(const QString &label)
{
    QString shown;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label.at(i) != u'_')
            shown += label.at(i);
        else if (i + 1 < label.size() && label.at(i + 1) == u'_')
            shown += label.at(i++);
    }
    return shown;
}

MenuEntry readEntry(const QDBusArgument &argument)
{
    MenuEntry entry;
    QVariantMap properties;
    argument.beginStructure();
    argument >> entry.id;
    argument >> properties;
    // The children; the menu is flat, so they are only stepped over.
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
    }
    argument.endArray();
    argument.endStructure();
    entry.type = properties.value(QStringLiteral("type")).toString();
    entry.label = shownLabel(properties.value(QStringLiteral("label")).toString());
    entry.iconData = properties.value(QStringLiteral("icon-data")).toByteArray();
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    entry.accessibleDesc = properties.value(QStringLiteral("accessible-desc")).toString();
    return entry;
}

} // namespace

QString MenuEntry::toString() const
{
    if (type == u"separator")
        return QStringLiteral("---");
    return label + (iconData.isEmpty() ? QString() : QStringLiteral(" [icon]"));
}

ToolTip toolTip(const QDBusConnection &bus, const QString &service)
{
    ToolTip tip;
    const QVariant value = property(bus, service, itemPath(), itemInterface(), QStringLiteral("ToolTip"));
    if (!value.canConvert<QDBusArgument>())
        return tip;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginStructure();
    argument >> tip.iconName;
    readPixmaps(argument);
    argument >> tip.title >> tip.text;
    argument.endStructure();
    return tip;
}

QImage iconPixmap(const QDBusConnection &bus, const QString &service, QSize size)
{
    const QVariant value = property(bus, service, itemPath(), itemInterface(), QStringLiteral("IconPixmap"));
    if (!value.canConvert<QDBusArgument>())
        return {};
    const QList<Pixmap> pixmaps = readPixmaps(value.value<QDBusArgument>());
    for (const Pixmap &pixmap : pixmaps) {
        if (QSize(pixmap.width, pixmap.height) != size || pixmap.data.size() != qsizetype(size.width()) * size.height() * 4)
            continue;
        // ARGB32 in network byte order, as the protocol has it.
        QImage image(size, QImage::Format_ARGB32);
        const auto *bytes = reinterpret_cast<const uchar *>(pixmap.data.constData());
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x, bytes += 4)
                image.setPixel(x, y, qRgba(bytes[1], bytes[2], bytes[3], bytes[0]));
        }
        return image;
    }
    return {};
}

QList<MenuEntry> menuLayout(const QDBusConnection &bus, const QString &service, bool *ok)
{
    const QString path = property(bus, service, itemPath(), itemInterface(), QStringLiteral("Menu"))
                             .value<QDBusObjectPath>()
                             .path();
    QList<MenuEntry> entries;
    if (ok)
        *ok = false;
    if (path.isEmpty())
        return entries;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return entries;
    const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
    root.beginStructure();
    int rootId = -1;
    QVariantMap rootProperties;
    root >> rootId >> rootProperties;
    root.beginArray();
    while (!root.atEnd()) {
        QDBusVariant child;
        root >> child;
        entries << readEntry(child.variant().value<QDBusArgument>());
    }
    root.endArray();
    root.endStructure();
    if (ok)
        *ok = true;
    return entries;
}

static bool call(const QDBusConnection &bus, const QString &service, const QString &path, const QString &interface,
                 const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

bool callItem(const QDBusConnection &bus, const QString &service, const QString &method, const QVariantList &arguments)
{
    return call(bus, service, itemPath(), itemInterface(), method, arguments);
}

bool callMenu(const QDBusConnection &bus, const QString &service, const QString &method, const QVariantList &arguments)
{
    const QString path = property(bus, service, itemPath(), itemInterface(), QStringLiteral("Menu"))
                             .value<QDBusObjectPath>()
                             .path();
    return !path.isEmpty() && call(bus, service, path, QStringLiteral("com.canonical.dbusmenu"), method, arguments);
}

QString describe(const QList<MenuEntry> &entries)
{
    QStringList lines;
    for (const MenuEntry &entry : entries)
        lines << entry.toString();
    return lines.join(QStringLiteral(" | "));
}

QString menuProblem(const QList<MenuEntry> &entries, const QStringList &driveTexts)
{
    const qsizetype drives = entries.size() - 4;
    QStringList fixed;
    for (qsizetype i = qMax<qsizetype>(drives, 0); i < entries.size(); ++i)
        fixed << entries.at(i).toString();
    if (drives < 1 || fixed != QStringList{QStringLiteral("---"), QStringLiteral("Preferences..."), QStringLiteral("---"), QStringLiteral("Quit")})
        return QStringLiteral("not drive entries, then the fixed ones: ") + describe(entries);
    QStringList texts;
    for (qsizetype i = 0; i < drives; ++i) {
        // Every drive entry carries its gauge as a picture.
        if (!entries.at(i).type.isEmpty() || QImage::fromData(entries.at(i).iconData).isNull())
            return QStringLiteral("entry %1 is no drive entry with a gauge: %2").arg(i).arg(describe(entries));
        texts << entries.at(i).label;
    }
    for (const QString &text : driveTexts) {
        if (texts.count(text) != 1)
            return QStringLiteral("\"%1\" is listed %2 times: %3").arg(text).arg(texts.count(text)).arg(describe(entries));
    }
    return {};
}

int entryFor(const QList<MenuEntry> &entries, const QString &label, int *position)
{
    int pickable = 0;
    for (const MenuEntry &entry : entries) {
        if (entry.type == u"separator")
            continue;
        ++pickable;
        if (entry.label == label) {
            if (position)
                *position = pickable;
            return entry.id;
        }
    }
    return -1;
}

QString pictureDifference(const QImage &shown, const QString &resource)
{
    if (shown.isNull())
        return QStringLiteral("the item has no picture of that size");
    const QImage expected = QImage(resource).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage actual = shown.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (actual.size() != expected.size())
        return QStringLiteral("size %1 x %2").arg(actual.width()).arg(actual.height());
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
            if (qAbs(qRed(a) - qRed(e)) > 2 || qAbs(qGreen(a) - qGreen(e)) > 2 || qAbs(qBlue(a) - qBlue(e)) > 2
                || qAbs(qAlpha(a) - qAlpha(e)) > 2)
                return QStringLiteral("pixel (%1, %2) is %3, %4 has %5")
                    .arg(x).arg(y).arg(a, 8, 16, QLatin1Char('0')).arg(resource).arg(e, 8, 16, QLatin1Char('0'));
        }
    }
    return {};
}

} // namespace Sni
