#pragma once

// KDE Plasma's or GNOME Shell's own tray, headless: a private session bus on
// Xvfb, and the desktop's StatusNotifierWatcher and host, which can be
// started, ended and started again while a program runs.
//
// Plasma: kded5 (its StatusNotifierWatcher module loads in a full KDE
// session only) and `plasmawindowed org.kde.plasma.systemtray`, the tray
// applet alone. GNOME: `gnome-shell --x11` with the AppIndicator extension,
// whose watcher and host live in the shell; the shell needs a system bus, so
// the session gets a second bus for that.
//
// Bus-activated services (kglobalaccel5, dconf-service, ...) outlive their
// bus, and a crashed test must not leave a desktop behind: every part starts
// in a session of its own (setsid) and carries a mark in its environment;
// ending a part ends every process of its session, and the end of the
// session every process that carries the mark.

#include "x11input.h"

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class DesktopSession
{
public:
    enum class Kind { Plasma, Gnome };

    explicit DesktopSession(Kind kind) : m_kind(kind) {}
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // Starts the display and the buses, not yet the tray; empty on success,
    // else what failed.
    QString start(const QString &stateDir);
    // Starts the desktop's watcher and host and waits until the host has
    // registered; empty on success, else what failed.
    QString startTray();
    // Ends the watcher and host and everything they started.
    void stopTray();

    Kind kind() const { return m_kind; }
    QDBusConnection bus() const { return QDBusConnection(m_busName); }
    // What a program of this session needs: bus, display, desktop name.
    QProcessEnvironment environment() const { return m_environment; }

    // The items the watcher lists, as it lists them ("name", "name/path" or
    // "name@/path").
    QStringList registeredItems() const;
    uint processOf(const QString &service) const;
    // The program's X windows that a tray holds (its XEmbed icons).
    QStringList embeddedWindows(const QString &instanceName) const;

    // Runs a client of the session (gdbus, xwininfo); its output.
    QByteArray runClient(const QString &program, const QStringList &arguments, int *exitCode = nullptr) const;

private:
    QProcess *launch(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                     bool readOutput = false);
    QString startBus(QString *address);
    X11Input x11() const;
    void endSessions(const QList<qint64> &sessions) const;

    Kind m_kind;
    QString m_logDir;
    QString m_mark;
    QString m_busName;
    QProcessEnvironment m_clients;
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::vector<QProcess *> m_tray;
};
