#pragma once

#include <QColor>
#include <QProcess>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

// A real X server (Xvfb) with a real tray host (trayer) for tests that need
// a notification area. Sets DISPLAY for this process and its children; call
// start() before the QApplication is made.
class VirtualDesktop
{
public:
    VirtualDesktop() = default;
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop &) = delete;
    VirtualDesktop &operator=(const VirtualDesktop &) = delete;

    // Empty on success, else why the desktop could not be started. The
    // tray is trayHeight pixels high (its icons 2 px less). With a
    // trayWidth it keeps that width, and its place, whatever icons dock;
    // else it grows and moves round each icon, as most trays do.
    QString start(int trayHeight = 24, int trayWidth = 0);
    // The screen's size (1024 x 768 unless set); before start().
    void setScreenSize(QSize size) { m_screenSize = size; }
    QString display() const { return m_display; }
    // The X server's process, for a test that stops or kills it; 0 before start().
    qint64 serverProcessId() const { return m_xvfb ? m_xvfb->processId() : 0; }
    // Kills the tray host and starts a new one; empty on success.
    QString restartTray();
    // Waits until the tray's windows have kept their place and size for a
    // second (it resizes itself round an icon that docks); false after ms.
    bool waitForTrayAtRest(int ms = 10000) const;

    // Runs an X client tool (import; xdotool goes through X11Input) on this
    // display; returns its stdout.
    static QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr);
    // Saves a screenshot of the whole screen; returns false when import failed.
    static bool screenshot(const QString &path);
    // The mean colour of a window's pixels (import), invalid when it could not be read.
    static QColor meanColour(const QString &window);

    // Starts Xvfb on a display number of its own and returns the number it
    // printed, empty when none came (*error says why). launch starts Xvfb
    // with the given arguments (its standard output read here) and returns
    // it, or null; discard ends and forgets a server that lost its number
    // to another one. ms: how long one start may take.
    static QByteArray startXvfb(QSize screen, const std::function<QProcess *(const QStringList &)> &launch,
                                const std::function<void(QProcess *)> &discard, int ms, QString *error);
    // Polls without an event loop: what it waits for is another process.
    static bool waitFor(const std::function<bool()> &condition, int ms);

private:
    void stop();
    static QStringList trayWindows();
    QString startTray();

    QString m_display;
    int m_trayHeight = 24;
    int m_trayWidth = 0;
    QSize m_screenSize = QSize(1024, 768);
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_trayer;
};
