#include "swayipc_linux.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Message types of sway's IPC.
enum : quint32 { GetWorkspaces = 1, GetOutputs = 3, GetBarConfig = 6, GetConfig = 9 };
constexpr char Magic[] = "i3-ipc";
constexpr int MagicSize = 6;
constexpr int HeaderSize = MagicSize + 8;
constexpr int TimeoutMs = 1000;
// No answer of these three grows near this.
constexpr quint32 MaxReply = 16u << 20;

class Socket
{
public:
    Socket()
    {
        const QByteArray path = qgetenv("SWAYSOCK");
        sockaddr_un address{};
        if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            return;
        // A local socket connects at once or not at all.
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    bool write(const QByteArray &data)
    {
        qsizetype done = 0;
        while (done < data.size()) {
            if (!wait(POLLOUT))
                return false;
            const ssize_t n = ::send(m_fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            done += qMax<ssize_t>(n, 0);
        }
        return true;
    }

    bool read(char *into, qsizetype size)
    {
        qsizetype done = 0;
        while (done < size) {
            if (!wait(POLLIN))
                return false;
            const ssize_t n = ::recv(m_fd, into + done, size_t(size - done), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            done += qMax<ssize_t>(n, 0);
        }
        return true;
    }

private:
    bool wait(short events)
    {
        pollfd entry{m_fd, events, 0};
        int n;
        do {
            n = ::poll(&entry, 1, TimeoutMs);
        } while (n < 0 && errno == EINTR);
        return n > 0 && !(entry.revents & (POLLERR | POLLNVAL));
    }

    int m_fd = -1;
};

QJsonDocument request(Socket &socket, quint32 type, const QByteArray &payload = {})
{
    QByteArray message(Magic, MagicSize);
    const quint32 header[2] = {quint32(payload.size()), type};
    message.append(reinterpret_cast<const char *>(header), sizeof(header));
    message.append(payload);
    char reply[HeaderSize];
    if (!socket.write(message) || !socket.read(reply, HeaderSize) || std::memcmp(reply, Magic, MagicSize) != 0)
        return {};
    quint32 answer[2];
    std::memcpy(answer, reply + MagicSize, sizeof(answer));
    if (answer[1] != type || answer[0] > MaxReply)
        return {};
    QByteArray body(qsizetype(answer[0]), Qt::Uninitialized);
    if (!socket.read(body.data(), body.size()))
        return {};
    return QJsonDocument::fromJson(body);
}

QRect rectOf(const QJsonValue &value)
{
    const QJsonObject rect = value.toObject();
    return QRect(rect.value(QLatin1String("x")).toInt(), rect.value(QLatin1String("y")).toInt(),
                 rect.value(QLatin1String("width")).toInt(), rect.value(QLatin1String("height")).toInt());
}

// A command as the configuration writes it, maybe quoted: its program's name.
QString programOf(QString command)
{
    command = command.trimmed();
    if (command.size() >= 2 && (command.front() == u'"' || command.front() == u'\'')
        && command.back() == command.front())
        command = command.mid(1, command.size() - 2);
    return QFileInfo(command.section(u' ', 0, 0, QString::SectionSkipEmpty)).fileName();
}

// Each bar's swaybar_command in the configuration's text, by the id sway
// gives the bar: its own, or "bar-N" in the order the bars are defined.
QHash<QString, QString> barCommands(const QString &text)
{
    static const QRegularExpression opening(QStringLiteral("^bar(?:\\s+(\\S+))?\\s*\\{$"));
    static const QRegularExpression oneLine(QStringLiteral("^bar\\s+(\\S+)\\s+swaybar_command\\s+(.+)$"));
    static const QRegularExpression setting(QStringLiteral("^(id|swaybar_command)\\s+(.+)$"));
    QHash<QString, QString> commands;
    int bars = 0;
    int depth = 0;
    QString id;
    QString command;
    const QStringList lines = text.split(u'\n');
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (depth == 0) {
            if (const QRegularExpressionMatch match = opening.match(line); match.hasMatch()) {
                depth = 1;
                id = match.captured(1).isEmpty() ? QStringLiteral("bar-%1").arg(bars) : match.captured(1);
                command.clear();
                ++bars;
            } else if (const QRegularExpressionMatch single = oneLine.match(line); single.hasMatch()) {
                commands.insert(single.captured(1), single.captured(2));
            }
            continue;
        }
        if (line.endsWith(u'{'))
            ++depth;
        else if (line == u"}" && --depth == 0) {
            commands.insert(id, command);
        } else if (const QRegularExpressionMatch match = setting.match(line); depth == 1 && match.hasMatch()) {
            if (match.captured(1) == u"id")
                id = match.captured(2).trimmed();
            else
                command = match.captured(2);
        }
    }
    return commands;
}

} // namespace

namespace SwayIpc {

bool barNeedsOwnMenu(const QJsonArray &bars, const QString &configText)
{
    const QHash<QString, QString> commands = barCommands(configText);
    for (const QJsonValue &value : bars) {
        const QJsonObject bar = value.toObject();
        // "tray_output none" turns a bar's tray off.
        const QJsonArray trays = bar.value(QLatin1String("tray_outputs")).toArray();
        if (trays.size() == 1 && trays.first().toString() == u"none")
            continue;
        // Unset, it is sway's own swaybar. Any other command may start
        // swaybar itself (a script, a wrapper); only a bar known to draw the
        // exported menu itself is told apart. A bar defined in an included
        // file is not in the text: swaybar, as far as is known.
        if (programOf(commands.value(bar.value(QLatin1String("id")).toString())) != u"waybar")
            return true;
    }
    return false;
}

bool barNeedsOwnMenu()
{
    Socket socket;
    if (!socket.isOpen())
        return false;
    const QJsonArray ids = request(socket, GetBarConfig).array();
    QJsonArray bars;
    for (const QJsonValue &id : ids) {
        const QJsonObject bar = request(socket, GetBarConfig, id.toString().toUtf8()).object();
        if (!bar.isEmpty())
            bars.append(bar);
    }
    if (bars.isEmpty())
        return false;
    const QString text = request(socket, GetConfig).object().value(QLatin1String("config")).toString();
    return barNeedsOwnMenu(bars, text);
}

std::optional<Area> areaAt(QPoint at)
{
    Socket socket;
    if (!socket.isOpen())
        return std::nullopt;
    const QJsonArray outputs = request(socket, GetOutputs).array();
    QString name;
    QString shown;
    Area area;
    for (const QJsonValue &value : outputs) {
        const QJsonObject output = value.toObject();
        const QRect rect = rectOf(output.value(QLatin1String("rect")));
        if (output.value(QLatin1String("active")).toBool() && rect.contains(at)) {
            name = output.value(QLatin1String("name")).toString();
            shown = output.value(QLatin1String("current_workspace")).toString();
            area.output = rect;
            break;
        }
    }
    if (name.isEmpty())
        return std::nullopt;
    const QJsonArray workspaces = request(socket, GetWorkspaces).array();
    for (const QJsonValue &value : workspaces) {
        const QJsonObject workspace = value.toObject();
        if (workspace.value(QLatin1String("output")).toString() == name
            && (workspace.value(QLatin1String("name")).toString() == shown
                || workspace.value(QLatin1String("visible")).toBool())) {
            area.free = rectOf(workspace.value(QLatin1String("rect"))).intersected(area.output);
            return area;
        }
    }
    // An output with no workspace yet: its bars are unknown.
    area.free = area.output;
    return area;
}

} // namespace SwayIpc
