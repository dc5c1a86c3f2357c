#pragma once

// The real program as a test runs it: its own settings and runtime folders,
// the HelperWarning setting written beforehand, later starts that hand their
// arguments over. By default it runs on this process's display (see
// VirtualDesktop) with no session bus, and the icon functions find its tray
// icon there and click it as a user does; given a session's environment
// (SniSession, DesktopSession) it runs in that session instead.

#include <QColor>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

class HelperProcess
{
public:
    // The program runs with the working directory workDir (unless empty);
    // its settings and runtime folders are made below stateDir.
    HelperProcess(const QString &program, const QString &stateDir, const QString &workDir,
                  const std::optional<QProcessEnvironment> &session = std::nullopt);
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    QProcess &process() { return m_process; }
    QString instanceName() const;
    // Milliseconds since start().
    qint64 runningFor() const { return m_started.elapsed(); }

    void setEnvironmentVariable(const QString &name, const QString &value) { m_extra.insert(name, value); }
    // The HelperWarning setting in its settings folder; false when it could not be written.
    bool writeWarningSetting(bool on) const;

    // Starts the running instance; false when it could not be started.
    bool start();
    // Waits until its icon is in this display's tray; false when none came.
    bool waitForIcon(int ms = 60000);
    // A later start that hands its arguments to the running instance; its
    // exit code, -1 when it crashed or hung.
    int handOff(const QStringList &arguments);
    // Another program run as a later start would be (the same environment and
    // folders); its exit code, -1 when it crashed or had not ended after ms.
    int runBeside(const QString &program, const QStringList &arguments, int ms);
    bool waitForExit(int ms = 20000) { return m_process.waitForFinished(ms); }
    // Ends it as a user would ("-q" from a later start), if it still runs.
    void quit();

    // The icon waitForIcon() found.
    QString icon() const { return m_icon; }
    // Milliseconds since waitForIcon() found it; 0 before.
    qint64 iconShownFor() const { return m_iconSeen.isValid() ? m_iconSeen.elapsed() : 0; }
    // The visible window of the program that is its tray icon: 22 x 22, or
    // up to twice that where a scale factor or a higher tray enlarges it.
    QString iconWindow() const;
    // The program's visible windows besides its icon (menu, balloon): how a
    // test of the real program on an XEmbed tray sees its balloon.
    QStringList otherWindows() const;
    // A real click on the icon: "1" left, "2" middle, "3" right; doubleClick
    // gives two clicks in quick succession (X11Input keeps clicks apart).
    void click(const QString &button, bool doubleClick = false);
    // A right click on the icon; once the menu shows, the pointer rests off it
    // on the 1024 x 768 screen. The menu's window, or empty when none opened.
    QString openMenu();

    static QRect geometry(const QString &window);
    static void keys(const QStringList &names);

private:
    void prepare(QProcess &process) const;

    QString m_program;
    QString m_configDir;
    QString m_runtimeDir;
    QString m_workDir;
    std::optional<QProcessEnvironment> m_session;
    QProcessEnvironment m_extra;
    QProcess m_process;
    QElapsedTimer m_started;
    QString m_icon;
    QElapsedTimer m_iconSeen;
};
