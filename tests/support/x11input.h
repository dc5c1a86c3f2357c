#pragma once

// Every xdotool call of the tests: what a user does on an X display (moves
// the pointer, clicks, presses keys) and what a test needs to aim it (the
// screen's size, the windows and where they are). Each call waits for
// xdotool to finish. Clicks keep apart, so that no two separate clicks
// merge into a double click.

#include <QPoint>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class X11Input
{
public:
    // Two clicks closer than the double-click interval merge into a double
    // click: Qt's is 400 ms, Windows' (Wine) 500 ms. Every click waits
    // until the last one is this long ago.
    static constexpr int ClickSpacingMs = 600;
    // The two clicks of a double click.
    static constexpr int DoubleClickGapMs = 80;

    enum class Clicks { Single, Double };
    // How windows are found: by class, by instance name (the executable's
    // name) or by title.
    enum class Match { Class, Instance, Title };

    // On this process's display, as DISPLAY names it when a call is made.
    X11Input() = default;
    // On a session's display: the environment of its clients. A call that
    // hangs is ended after ms.
    explicit X11Input(const QProcessEnvironment &environment, int ms = 20000);

    // A click with a button (1 left, 2 middle, 3 right) at a point of a
    // window, of the screen, or where the pointer rests; false when xdotool
    // failed.
    bool click(const QString &window, QPoint at, int button, Clicks clicks = Clicks::Single) const;
    bool click(QPoint at, int button) const;
    bool clickHere(int button) const;
    bool movePointer(QPoint to) const;
    bool movePointer(const QString &window, QPoint to) const;
    // Key presses, as keysyms are named; delayMs between them (xdotool's
    // own 12 ms when negative).
    bool keys(const QStringList &names, int delayMs = -1) const;

    // Whether the display answers.
    bool answers() const;
    QSize screenSize() const;
    // A window's place and size, empty when unknown.
    QRect windowGeometry(const QString &window) const;
    // The windows whose class, instance name or title matches the pattern
    // (a regular expression) as a whole; visibleOnly: mapped ones alone.
    QStringList windows(Match match, const QString &pattern, bool visibleOnly = true) const;
    // The visible windows whose instance name matches: a program's windows.
    QStringList visibleWindows(const QString &instanceName) const
    {
        return windows(Match::Instance, instanceName);
    }

    // Runs a click made some other way (the Wayland pointer) with the same
    // spacing: once the last click is ClickSpacingMs ago; the next counts
    // from the end of this one. Returns what click returned.
    static bool spaced(const std::function<bool()> &click);

private:
    QByteArray run(const QStringList &arguments, int *exitCode = nullptr) const;
    bool succeeds(const QStringList &arguments) const;

    std::optional<QProcessEnvironment> m_environment;
    int m_ms = 20000;
};
