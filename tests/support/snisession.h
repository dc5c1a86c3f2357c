#pragma once

// A desktop session of real parts where the tray is a StatusNotifierItem: a
// private session bus (dbus-daemon), a display, the StatusNotifierWatcher of
// status-notifier-item-utils, a real host registered with it, and dunst as
// the notification daemon.
//
// X11: Xvfb with gtk-sni-tray-standalone as the host; it draws the item and,
// on a right click, the item's menu, so real clicks (xdotool) reach both.
// Wayland: a headless sway with XWayland and swaybar's tray as the host, a
// virtual pointer and keyboard for real clicks and keys; the program chooses
// its platform itself, as in a user's session.
//
// Or a panel as the host, which is its own watcher and draws the exported
// menu itself: waybar under Wayland, Xfce's panel on X11 (Host).

#include "x11input.h"

#include <QDBusConnection>
#include <QFlags>
#include <QMap>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <vector>

class SniSession
{
public:
    enum class Kind { X11, Wayland };
    // The parts of the desktop that make a tray.
    enum class Part {
        Watcher = 1,        // status-notifier-watcher
        Host = 2,           // X11: gtk-sni-tray-standalone; Wayland: swaybar
        EmbeddingTray = 4,  // X11 only: trayer, an XEmbed tray
        // Not a tray: the accessibility bus a screen reader listens on
        // (at-spi-bus-launcher); programs that turn Qt's bridge on speak there.
        AccessibilityBus = 8,
    };
    Q_DECLARE_FLAGS(Parts, Part)
    // What Part::Host starts. The panels are their own watcher: start them
    // without Part::Watcher.
    enum class Host {
        Standard,   // gtk-sni-tray-standalone or swaybar, as above
        Waybar,     // Wayland: waybar with only its tray module, along the top
        XfcePanel,  // X11: xfce4-panel with Debian's default layout
    };

    explicit SniSession(Kind kind, Host host = Host::Standard) : m_kind(kind), m_host(host) {}
    ~SniSession();
    SniSession(const SniSession &) = delete;
    SniSession &operator=(const SniSession &) = delete;

    // Starts the bus, the display, dunst and the given tray parts, keeping
    // their state below stateDir; empty on success, else what failed.
    QString start(const QString &stateDir, Parts parts = Parts(Part::Watcher) | Part::Host);
    // A tray part started late, or again; empty once it runs (a host: once
    // registered with a running watcher), else what failed.
    QString startPart(Part part);
    // Kills a part as a crash would; it no longer counts among endedParts().
    void stopPart(Part part);
    bool hostRegistered() const;

    Kind kind() const { return m_kind; }
    // Another notification server than dunst (a program and its arguments),
    // started in dunst's place; before start().
    void setNotificationServer(const QString &program, const QStringList &arguments = {})
    {
        m_notificationServer = program;
        m_notificationServerArguments = arguments;
    }
    // X11: the screen's size (1024 x 768 unless set); before start().
    void setScreenSize(QSize size) { m_screenSize = size; }
    // Wayland: swaybar along the bottom edge instead of the top; before start().
    void setBarAtBottom(bool bottom) { m_barAtBottom = bottom; }
    // Wayland: the program sway's configuration names as its bar's
    // swaybar_command (it does nothing; the session starts swaybar itself),
    // as what sway tells its clients about the bar; before start().
    void setBarCommandName(const QString &name) { m_barCommandName = name; }
    // Wayland: the output at that scale, with as many more pixels, so that
    // the layout stays 1024 x 768 and every point of the tests stays where it
    // is; screenImage() then gives scale times as many pixels. Before start().
    void setOutputScale(int scale) { m_outputScale = scale; }
    // Where the host's bar is on the 1024 x 768 screen (Wayland), and the
    // middle of its only item at its right end.
    QRect barArea() const;
    QPoint itemPoint() const;
    QDBusConnection bus() const { return QDBusConnection(m_busName); }
    // What a program of this session needs: the bus, the display, the Qt platform.
    QProcessEnvironment environment() const { return m_environment; }

    // Empty while every part runs, else which ended and the end of their
    // logs, and where the session's logs are kept.
    QString endedParts() const;
    // Copies the session's logs (and sway's configuration) beside the test's
    // artefacts, where they outlast the test's folder: artefacts/ beside the
    // test program, one folder per session kept. The folder.
    QString keepLogs() const;

    // The items the watcher lists (bus names, some with an object path).
    QStringList registeredItems() const;
    // The bus names of the items the watcher lists for one process.
    QStringList itemsOf(qint64 pid) const;
    // The bus name of the process's one item once the watcher lists it, else empty.
    QString waitForItem(QProcess &process, int ms = 20000) const;
    // The visible windows (X11 or XWayland) whose instance name matches,
    // where one is and its pixels as the screen shows them.
    QStringList visibleWindows(const QString &instanceName) const;
    QRect windowGeometry(const QString &window) const;
    QSize screenSize() const;
    QImage windowImage(const QString &window) const;
    // Part of the screen as shown (grim under Wayland).
    QImage screenImage(const QRect &area) const;
    // The unique bus name that owns a service, empty if none.
    QString owner(const QString &service) const;
    uint processOf(const QString &service) const;

    // Whether the host's bar shows exactly one item, at its right end (X11).
    bool oneItemDrawn() const;
    // No item at all: the bar is one plain colour (swaybar: but for its
    // workspaces' buttons).
    bool noItemDrawn() const;
    // A real click with the given mouse button (1 left, 2 middle, 3 right)
    // on the host's only item at the bar's right end, once it is drawn.
    // doubleClick gives two clicks X11Input::DoubleClickGapMs apart.
    bool clickItem(int button, bool doubleClick = false) const;
    // The pointer moved or clicked anywhere on the screen (clicks spaced as
    // X11Input spaces them).
    bool movePointer(QPoint to) const;
    bool click(QPoint at, int button) const;
    // The host's menu window while it is open (X11), else empty.
    QString openMenuWindow() const;
    // Key presses (xdotool under X11, wtype under Wayland), as keysyms are named.
    bool keys(const QStringList &names) const;

    // The program's warnings where its tray is a StatusNotifierItem (or none):
    // notifications over D-Bus, not balloons. Every notification dunst has
    // shown, oldest first; closes the ones it shows: each as dunstctl prints
    // it ("summary", "body", "appname", ... to their "data").
    QList<QVariantMap> notifications() const;
    // The ones whose body names the given text: other low drives of the
    // machine may be warned about too.
    QList<QVariantMap> notificationsAbout(const QString &text) const;
    // The notifications dunst shows now, closing none.
    int notificationsShown() const;
    // A click on the newest notification dunst shows, as a user's: its
    // default action (dunstctl action). False when dunstctl failed.
    bool clickNewestNotification() const;

    // Saves the screen to a PNG file.
    bool screenshot(const QString &path) const;

private:
    // readOutput: the test reads what it prints (an address, a display); else it goes to the log.
    // logName: the log's name when it is not the program's.
    QProcess *launch(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                     bool readOutput = false, const QString &logName = QString());
    // Ends a process of the session whose end is no failure.
    void forget(QProcess *process);
    // The error, and where the session's logs are kept.
    QString withLogs(const QString &error) const;
    QString startX11(const QString &stateDir);
    QString startWayland(const QString &stateDir);
    // The panel of m_host as Part::Host.
    QString startPanel(QProcess **process);
    bool waitForService(const QString &service, int ms) const;
    QByteArray runClient(const QString &program, const QStringList &arguments, int *exitCode = nullptr) const;
    // The session's X display (XWayland under Wayland).
    X11Input x11() const;
    // A click of the virtual pointer (Wayland), not spaced from the last.
    bool pointerClick(QPoint at, int button) const;
    // One command to the virtual pointer (Wayland); true once sway handled it.
    bool pointer(const QString &command) const;

    Kind m_kind;
    Host m_host;
    bool m_barAtBottom = false;
    QSize m_screenSize = QSize(1024, 768);
    QString m_barCommandName = QStringLiteral("true");
    int m_outputScale = 1;
    QString m_notificationServer = QStringLiteral("dunst");
    QStringList m_notificationServerArguments;
    QString m_logDir;
    QString m_swayConfig;
    mutable QString m_keptLogs;
    QString m_configDir;
    QString m_busName;
    QString m_busAddress;
    QString m_display;
    QString m_hostWindow;
    QProcess *m_pointer = nullptr;
    QProcessEnvironment m_environment;
    QProcessEnvironment m_clients;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QMap<Part, QProcess *> m_parts;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SniSession::Parts)

// Reading a StatusNotifierItem and its exported menu (com.canonical.dbusmenu).
namespace Sni {

QVariant property(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &name);

// The item's ToolTip: icon name, title and text.
struct ToolTip {
    QString iconName;
    QString title;
    QString text;
};
ToolTip toolTip(const QDBusConnection &bus, const QString &service);

// The item's IconPixmap entry of the given size as an image, null if none.
QImage iconPixmap(const QDBusConnection &bus, const QString &service, QSize size);

// One entry of the exported menu, as GetLayout gives it.
struct MenuEntry {
    int id = 0;
    QString type;   // "separator" or empty
    QString label;  // as a host shows it: mnemonic marks removed, "__" read as "_"
    QByteArray iconData;
    bool enabled = true;
    // What a host's screen reader says of it beside the label.
    QString accessibleDesc;
    QString toString() const;
};
// The top-level entries of the item's menu; ok is false when the call failed.
QList<MenuEntry> menuLayout(const QDBusConnection &bus, const QString &service, bool *ok = nullptr);

// The entries one per line-part, for messages.
QString describe(const QList<MenuEntry> &entries);
// Empty when the menu is the program's: drive entries, each with its gauge
// and each of driveTexts among them once, then a separator, "Preferences...",
// a separator and "Quit"; else what is wrong.
QString menuProblem(const QList<MenuEntry> &entries, const QStringList &driveTexts);
// The id of the entry with that label, -1 if none; position: its place among
// the entries a user can pick (separators skipped), from 1.
int entryFor(const QList<MenuEntry> &entries, const QString &label, int *position = nullptr);

// Empty when the item's picture is the image, else where it differs. The
// picture went through a premultiplied pixmap, so fully transparent pixels
// lose their colour and the rest may be off by a rounding step.
QString pictureDifference(const QImage &shown, const QString &resource);

// Calls a method of the item or its menu as a host does; false when it failed.
bool callItem(const QDBusConnection &bus, const QString &service, const QString &method,
              const QVariantList &arguments);
bool callMenu(const QDBusConnection &bus, const QString &service, const QString &method,
              const QVariantList &arguments);

} // namespace Sni
