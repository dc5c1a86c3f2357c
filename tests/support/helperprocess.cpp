#include "helperprocess.h"

#include "usersettings.h"
#include "x11input.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

HelperProcess::HelperProcess(const QString &program, const QString &stateDir, const QString &workDir,
                             const std::optional<QProcessEnvironment> &session)
    : m_program(program), m_configDir(stateDir + QStringLiteral("/config")),
      m_runtimeDir(stateDir + QStringLiteral("/runtime")), m_workDir(workDir), m_session(session)
{
    QDir().mkpath(m_configDir);
    QDir().mkpath(m_runtimeDir);
    QFile::setPermissions(m_runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

HelperProcess::~HelperProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void HelperProcess::quit()
{
    if (m_process.state() == QProcess::Running) {
        handOff({QStringLiteral("-q")});
        waitForExit();
    }
}

QString HelperProcess::instanceName() const
{
    return QFileInfo(m_program).fileName();
}

bool HelperProcess::writeWarningSetting(bool on) const
{
    return UserSettings::writeWarning(on, m_configDir);
}

void HelperProcess::prepare(QProcess &process) const
{
    QProcessEnvironment environment;
    if (m_session) {
        environment = *m_session;
    } else {
        // Read now: the display is set once the desktop has started.
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    }
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_configDir);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    environment.insert(m_extra);
    process.setProcessEnvironment(environment);
    if (!m_workDir.isEmpty())
        process.setWorkingDirectory(m_workDir);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // A test killed by a time-out leaves no instance behind.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

bool HelperProcess::start()
{
    prepare(m_process);
    m_process.start(m_program, {});
    if (!m_process.waitForStarted(10000))
        return false;
    m_started.start();
    return true;
}

bool HelperProcess::waitForIcon(int ms)
{
    const bool found = QTest::qWaitFor([this] {
        m_icon = iconWindow();
        return !m_icon.isEmpty() || m_process.state() == QProcess::NotRunning;
    }, ms) && !m_icon.isEmpty();
    if (found)
        m_iconSeen.start();
    return found;
}

int HelperProcess::handOff(const QStringList &arguments)
{
    return runBeside(m_program, arguments, 30000);
}

int HelperProcess::runBeside(const QString &program, const QStringList &arguments, int ms)
{
    QProcess second;
    prepare(second);
    second.start(program, arguments);
    if (!second.waitForFinished(ms)) {
        second.kill();
        second.waitForFinished(5000);
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

QRect HelperProcess::geometry(const QString &window)
{
    return X11Input().windowGeometry(window);
}

QString HelperProcess::iconWindow() const
{
    const QStringList windows = X11Input().visibleWindows(instanceName());
    for (const QString &window : windows) {
        const QSize size = geometry(window).size();
        if (size.width() >= 22 && size.height() >= 22 && size.width() <= 48 && size.height() <= 48)
            return window;
    }
    return {};
}

QStringList HelperProcess::otherWindows() const
{
    QStringList windows = X11Input().visibleWindows(instanceName());
    windows.removeAll(m_icon);
    return windows;
}

void HelperProcess::click(const QString &button, bool doubleClick)
{
    X11Input().click(m_icon, QPoint(11, 11), button.toInt(),
                     doubleClick ? X11Input::Clicks::Double : X11Input::Clicks::Single);
}

QString HelperProcess::openMenu()
{
    click(QStringLiteral("3"));
    QString menu;
    if (!QTest::qWaitFor([&] {
            const QStringList windows = otherWindows();
            menu = windows.size() == 1 ? windows.constFirst() : QString();
            return !menu.isEmpty();
        }, 10000))
        return {};
    // To the bottom corner the menu does not cover: only keys move the highlight.
    const QRect opened = geometry(menu);
    const QPoint off = opened.contains(QPoint(0, 767)) ? QPoint(1023, 767) : QPoint(0, 767);
    X11Input().movePointer(off);
    return menu;
}

void HelperProcess::keys(const QStringList &names)
{
    X11Input().keys(names);
}

