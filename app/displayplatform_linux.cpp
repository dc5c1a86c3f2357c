#include "displayplatform.h"

#include "swayipc_linux.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStringList>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char PlatformVariable[] = "QT_QPA_PLATFORM";

// The user's own setting, put back once Qt has read ours.
struct SavedPlatform
{
    bool saved = false;
    bool wasSet = false;
    QByteArray value;
};
SavedPlatform savedPlatform;

void setPlatform(const QByteArray &platforms)
{
    if (!savedPlatform.saved) {
        savedPlatform.saved = true;
        savedPlatform.wasSet = qEnvironmentVariableIsSet(PlatformVariable);
        savedPlatform.value = qgetenv(PlatformVariable);
    }
    qputenv(PlatformVariable, platforms);
}

// sway, and not another desktop that merely leaves SWAYSOCK behind. Where
// sway does not answer, no bar of its needs the program's menu.
bool swaybarSession()
{
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP").toLower();
    return (desktop.isEmpty() || desktop.split(':').contains("sway")) && SwayIpc::barNeedsOwnMenu();
}

void chooseDisplayPlatform()
{
    // The user's choice stands (a "-platform" argument overrides this too).
    if (!qEnvironmentVariableIsEmpty(PlatformVariable))
        return;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                         || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (!wayland)
        return;
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && swaybarSession()) {
        // swaybar: the menu is ours, placed beside the bar, which only X11
        // lets a program do. Native Wayland still, should XWayland not answer.
        setPlatform(QByteArrayLiteral("xcb;wayland"));
    } else {
        // The tray draws the exported menu (GNOME, Plasma, waybar): an X11
        // connection would only make the desktop start XWayland for us. Qt
        // 6.4 picks xcb on GNOME unless told; X11 only if Wayland fails.
        setPlatform(QByteArrayLiteral("wayland;xcb"));
    }
}

enum class Answer { Yes, Refused, Silent };

// Runs a connection attempt on a thread of its own and waits for it until
// the deadline. An attempt that never returns (the server is stopped) is
// left behind: the start ends soon after, and nothing waits for it.
template <typename Attempt>
Answer attemptUntil(const QDeadlineTimer &deadline, Attempt attempt)
{
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> connected;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, attempt] {
        const bool connected = attempt();
        const std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->connected = connected;
        outcome->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->done.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(0, deadline.remainingTime())),
                           [&outcome] { return outcome->connected.has_value(); });
    if (!outcome->connected)
        return Answer::Silent;
    return *outcome->connected ? Answer::Yes : Answer::Refused;
}

// The X server answers once its connection set-up is done, as for Qt's own.
Answer probeX(const QByteArray &display, const QDeadlineTimer &deadline)
{
    return attemptUntil(deadline, [display] {
        xcb_connection_t *connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
        const bool connected = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        return connected;
    });
}

// The compositor answers a wl_display.sync with its wl_callback.done: the
// first round trip Qt's own connection makes too.
bool waylandRoundTrip(const QByteArray &socketPath)
{
    sockaddr_un address{};
    if (socketPath.isEmpty() || size_t(socketPath.size()) >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
        // Object 1 (wl_display), opcode 0 (sync), 12 bytes, new object 2.
        const quint32 sync[3] = {1, (12u << 16) | 0u, 2};
        if (::send(fd, sync, sizeof(sync), MSG_NOSIGNAL) == ssize_t(sizeof(sync))) {
            QByteArray received;
            char buffer[4096];
            ssize_t got = 0;
            while (!answered && (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
                received.append(buffer, got);
                // Events: object id, then size (high 16 bits) and opcode.
                while (received.size() >= 8) {
                    quint32 header[2];
                    std::memcpy(header, received.constData(), sizeof(header));
                    const quint32 size = header[1] >> 16;
                    if (size < 8 || qsizetype(size) > received.size())
                        break;
                    if (header[0] == 2 && (header[1] & 0xffff) == 0)
                        answered = true;
                    received.remove(0, size);
                }
            }
        }
    }
    ::close(fd);
    return answered;
}

QByteArray waylandSocketPath(QString *name)
{
    QByteArray display = qgetenv("WAYLAND_DISPLAY");
    if (display.isEmpty())
        display = QByteArrayLiteral("wayland-0"); // as libwayland-client has it
    *name = QString::fromLocal8Bit(display);
    if (display.startsWith('/'))
        return display;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QByteArray() : runtime + '/' + display;
}

// The platforms Qt will try, in its order: "-platform" first, then the variable.
QStringList platformList(int argc, char **argv)
{
    QString platforms = qEnvironmentVariable(PlatformVariable);
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            platforms = QString::fromLocal8Bit(argv[i + 1]);
    }
    // This build's default platform.
    if (platforms.isEmpty())
        platforms = QStringLiteral("xcb");
    return platforms.split(u';', Qt::SkipEmptyParts);
}

bool hasPlatformArgument(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

} // namespace

QString prepareDisplayPlatform(int argc, char **argv, int timeoutMs)
{
    chooseDisplayPlatform();
    const QDeadlineTimer deadline(timeoutMs);
    const QStringList platforms = platformList(argc, argv);
    QStringList problems;
    for (qsizetype index = 0; index < platforms.size(); ++index) {
        const QString &entry = platforms.at(index);
        const QString name = entry.section(u':', 0, 0);
        Answer answer = Answer::Yes;
        if (name == QLatin1String("xcb")) {
            const QByteArray display = qgetenv("DISPLAY");
            if (display.isEmpty()) {
                problems << QStringLiteral("DISPLAY is not set");
                continue;
            }
            answer = probeX(display, deadline);
            if (answer == Answer::Refused)
                problems << QStringLiteral("cannot connect to the X display %1").arg(QString::fromLocal8Bit(display));
            else if (answer == Answer::Silent)
                problems << QStringLiteral("the X display %1 did not answer within %2 s")
                                    .arg(QString::fromLocal8Bit(display)).arg(timeoutMs / 1000);
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (!qEnvironmentVariableIsEmpty("WAYLAND_SOCKET"))
                return {}; // handed a connection: nothing to look for
            QString displayName;
            const QByteArray path = waylandSocketPath(&displayName);
            if (!QFile::exists(QFile::decodeName(path))) {
                problems << (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                     ? QStringLiteral("WAYLAND_DISPLAY is not set")
                                     : QStringLiteral("no Wayland display %1").arg(displayName));
                continue;
            }
            // Refused and silent look alike here: an attempt that never ends is given up at the deadline.
            answer = attemptUntil(deadline, [path] { return waylandRoundTrip(path); });
            if (answer != Answer::Yes)
                problems << QStringLiteral("the Wayland display %1 did not answer").arg(displayName);
        }
        // Other platforms (offscreen, minimal, vnc...) have nothing to wait for.
        if (answer == Answer::Yes) {
            // Qt tries the list in order and would wait on one that did not
            // answer; the rest stays, should this one's plugin fail to load.
            if (index > 0 && !hasPlatformArgument(argc, argv))
                setPlatform(platforms.mid(index).join(u';').toLocal8Bit());
            return {};
        }
    }
    if (problems.isEmpty())
        return {};
    return QStringLiteral("no display to show the tray icon on (%1)").arg(problems.join(QStringLiteral("; ")));
}

void restoreDisplayPlatformEnvironment()
{
    if (!savedPlatform.saved)
        return;
    if (savedPlatform.wasSet)
        qputenv(PlatformVariable, savedPlatform.value);
    else
        qunsetenv(PlatformVariable);
    savedPlatform = {};
}

bool displayConnectionLost(const QString &message)
{
    if (!qGuiApp)
        return false;
    if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        return x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
    // Qt 6.4's Wayland plugin gives no public handle of its connection; this
    // warning is the last thing it does before it ends the process.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"))
           && message.startsWith(QLatin1String("The Wayland connection"));
}

bool syncDisplay(int timeoutMs)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // On Wayland the icon is a status notifier item: it goes with the bus connection.
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return true;
    // A round trip: the server answers it once it has done what came before.
    const unsigned int request = xcb_get_input_focus(connection).sequence;
    xcb_flush(connection);
    const QDeadlineTimer deadline(timeoutMs);
    while (xcb_connection_has_error(connection) == 0) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (xcb_poll_for_reply(connection, request, &reply, &error) != 0) {
            std::free(reply);
            std::free(error);
            return true;
        }
        if (deadline.hasExpired()) {
            xcb_discard_reply(connection, request);
            return false;
        }
        QThread::msleep(1);
    }
    return false;
}
