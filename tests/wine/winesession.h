#pragma once

// What the Wine tests share: a private Wine prefix (wine64) on the test's
// virtual desktop, Windows programs started in it as children of the test,
// and the X windows Wine shows for them.

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QColor>
#include <QObject>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

// Wine's own processes (wineserver, services.exe, winedevice.exe, explorer.exe)
// outlive the program that started them and inherit its standard error. So no
// Windows program gets the test's output: their standard error goes to a log
// beside the prefix, copied to the test's own when the server stops, and every
// process of the prefix is ended before the session goes, also when the test
// dies (a guard process waits for that).
class WineSession
{
public:
    // The prefix goes to dir/prefix, Wine's messages to dir/wine.log; dir must exist.
    explicit WineSession(const QString &dir);
    ~WineSession();
    WineSession(const WineSession &) = delete;
    WineSession &operator=(const WineSession &) = delete;

    // The 64-bit loader (Debian puts no wine64 on the PATH), or empty.
    static QString loader();

    // Makes the prefix (without the Mono and Gecko prompts) and takes drive
    // Z: away, so programs see only the drives a test maps. Empty on
    // success, else what failed (with what Wine said). A first boot that
    // ends with the loader missing kernel32.dll is made once more.
    QString create();

    QString prefix() const { return m_prefix; }
    QString driveC() const { return m_prefix + QStringLiteral("/drive_c"); }
    // "C:\Program Files\..." for a path below drive_c.
    QString windowsPath(const QString &linuxPath) const;

    // Maps a drive letter to a folder, and for the root of a mounted volume
    // names its device too, as winecfg does for a disk: without that Wine 8
    // fails the label query of such a drive. Wine's mount manager reads the
    // links when its server starts, so map with the server stopped.
    bool mapDrive(QChar letter, const QString &target, const QString &device = {}) const;

    // Ends every Windows process of the prefix and its server, and waits
    // until they are gone. Drive letters taken away while it ran come back at
    // the next start.
    void stopServer() const;
    // Linux processes still running in the prefix (none once stopServer returned).
    QList<qint64> processes() const;

    // The environment of every Windows program: the prefix, quiet Wine, and
    // none of the test's own Qt settings.
    QProcessEnvironment environment() const;
    void setVariable(const QString &name, const QString &value) { m_extra.insert(name, value); }

    // Starts a Windows program (a Windows path) as a child of process.
    void start(QProcess &process, const QString &program, const QStringList &arguments = {},
               const QString &workDir = {}) const;
    // Runs one to its end; its exit code, or -1 when it crashed or did not end in time.
    int run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
            int timeoutMs = 120000) const;

    // The registry key and all below it as Wine's reg.exe exports it (empty
    // when it is missing).
    QString exportKey(const QString &key) const;

private:
    QString boot() const;
    QByteArray logSince(qint64 offset) const;
    void startGuard();
    void forwardLog() const;

    QString m_prefix;
    QString m_log;
    QProcessEnvironment m_extra;
    // Ends the prefix's processes once its standard input closes: at the
    // session's end, or when the test process dies with them still running.
    std::unique_ptr<QProcess> m_guard;
    mutable qint64 m_logForwarded = 0;
};

// The windows Wine shows on the X display. Its explorer.exe draws every tray
// icon and balloon; the program's own windows carry its executable's name.
namespace WineDesktop {
// Docked tray icons: small explorer.exe windows in the tray bar.
QStringList trayIcons();
// Balloons: explorer.exe windows with a title line and text.
QStringList balloons();
// Visible windows of a Windows program, by its executable's file name.
QStringList programWindows(const QString &exeName);
// A real click: "1" left, "2" middle, "3" right, in the middle of the
// window; X11Input keeps it apart from the last click.
void click(const QString &window, const QString &button);
void keys(const QStringList &names);
} // namespace WineDesktop

// Counts the balloons shown while it lives. Wine makes a new window for each
// balloon (two seconds after the program asks for it) and destroys it when
// the balloon's time is up, so each balloon is one window id.
class BalloonWatch : public QObject
{
public:
    BalloonWatch();
    int count() const { return int(m_seen.size()); }
    QStringList seen() const { return m_seen; }

private:
    void poll();

    QTimer m_timer;
    QStringList m_seen;
};

// A Windows program under Wine that a test starts and watches.
class WineProgram
{
public:
    WineProgram(const WineSession &session, const QString &program, const QStringList &arguments = {},
                const QString &workDir = {});
    ~WineProgram();
    WineProgram(const WineProgram &) = delete;
    WineProgram &operator=(const WineProgram &) = delete;

    // Starts it and waits until a tray icon that was not there before docks.
    bool startAndDock(int ms = 30000);
    QString icon() const { return m_icon; }
    QProcess &process() { return *m_process; }
    bool waitForExit(int ms = 30000);
    // The exit code after a normal end, else -1.
    int exitCode() const;
    // The Linux process that runs the Windows program.
    qint64 pid() const { return m_process->processId(); }

private:
    const WineSession &m_session;
    QString m_program;
    QStringList m_arguments;
    QString m_workDir;
    std::unique_ptr<QProcess> m_process;
    QString m_icon;
};
