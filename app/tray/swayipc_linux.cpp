#include "swayipc_linux.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>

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
// No answer of these grows near this.
constexpr quint32 MaxReply = 16u << 20;

// A non-blocking socket connected to sway, or -1. A local socket connects
// at once or not at all.
int connectToSway()
{
    const QByteArray path = qgetenv("SWAYSOCK");
    sockaddr_un address{};
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray message(quint32 type, const QByteArray &payload = {})
{
    QByteArray message(Magic, MagicSize);
    const quint32 header[2] = {quint32(payload.size()), type};
    message.append(reinterpret_cast<const char *>(header), sizeof(header));
    message.append(payload);
    return message;
}

// Takes the first whole reply off the front of what came so far.
enum class Frame { Partial, Whole, Broken };
Frame takeReply(QByteArray &received, quint32 type, QJsonDocument *answer)
{
    if (received.size() < HeaderSize)
        return Frame::Partial;
    quint32 header[2];
    std::memcpy(header, received.constData() + MagicSize, sizeof(header));
    if (std::memcmp(received.constData(), Magic, MagicSize) != 0 || header[1] != type || header[0] > MaxReply)
        return Frame::Broken;
    if (received.size() < HeaderSize + qsizetype(header[0]))
        return Frame::Partial;
    *answer = QJsonDocument::fromJson(received.mid(HeaderSize, qsizetype(header[0])));
    received.remove(0, HeaderSize + qsizetype(header[0]));
    return Frame::Whole;
}

// One question after another, each waited for, all within one deadline:
// only for the start, before there is an event loop to wait in.
class BoundedSocket
{
public:
    explicit BoundedSocket(int boundMs) : m_fd(connectToSway()), m_deadline(boundMs) {}
    ~BoundedSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BoundedSocket(const BoundedSocket &) = delete;
    BoundedSocket &operator=(const BoundedSocket &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    QJsonDocument request(quint32 type, const QByteArray &payload = {})
    {
        const QByteArray out = message(type, payload);
        qsizetype sent = 0;
        while (sent < out.size()) {
            if (!wait(POLLOUT))
                return {};
            const ssize_t n = ::send(m_fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return {};
            sent += qMax<ssize_t>(n, 0);
        }
        QByteArray received;
        QJsonDocument answer;
        for (;;) {
            switch (takeReply(received, type, &answer)) {
            case Frame::Whole:
                return answer;
            case Frame::Broken:
                return {};
            case Frame::Partial:
                break;
            }
            char buffer[4096];
            if (!wait(POLLIN))
                return {};
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return {};
            received.append(buffer, qMax<ssize_t>(n, 0));
        }
    }

private:
    bool wait(short events)
    {
        pollfd entry{m_fd, events, 0};
        int n;
        do {
            n = ::poll(&entry, 1, int(m_deadline.remainingTime()));
        } while (n < 0 && errno == EINTR);
        return n > 0 && !(entry.revents & (POLLERR | POLLNVAL));
    }

    int m_fd;
    QDeadlineTimer m_deadline;
};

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
    BoundedSocket socket(StartBoundMs);
    if (!socket.isOpen())
        return false;
    const QJsonArray ids = socket.request(GetBarConfig).array();
    QJsonArray bars;
    for (const QJsonValue &id : ids) {
        const QJsonObject bar = socket.request(GetBarConfig, id.toString().toUtf8()).object();
        if (!bar.isEmpty())
            bars.append(bar);
    }
    if (bars.isEmpty())
        return false;
    const QString text = socket.request(GetConfig).object().value(QLatin1String("config")).toString();
    return barNeedsOwnMenu(bars, text);
}

std::optional<Area> areaAt(QPoint at, const QJsonArray &outputs, const QJsonArray &workspaces)
{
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

SwayAreaQuestion::SwayAreaQuestion(QObject *parent) : QObject(parent)
{
}

SwayAreaQuestion::~SwayAreaQuestion()
{
    cancel();
}

bool SwayAreaQuestion::ask(QPoint at)
{
    cancel();
    m_fd = connectToSway();
    if (m_fd < 0)
        return false;
    m_at = at;
    // Both at once: sway answers in the order asked.
    m_out = message(GetOutputs) + message(GetWorkspaces);
    m_reading = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writing = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_reading, &QSocketNotifier::activated, this, &SwayAreaQuestion::readable);
    connect(m_writing, &QSocketNotifier::activated, this, &SwayAreaQuestion::writable);
    return true;
}

void SwayAreaQuestion::cancel()
{
    // Later: this may run in the notifier's own signal.
    for (QSocketNotifier *notifier : {m_reading, m_writing}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_reading = m_writing = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_out.clear();
    m_in.clear();
    m_outputs.reset();
}

void SwayAreaQuestion::writable()
{
    const ssize_t n = ::send(m_fd, m_out.constData(), size_t(m_out.size()), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        return finish(std::nullopt);
    m_out.remove(0, qMax<ssize_t>(n, 0));
    if (m_out.isEmpty())
        m_writing->setEnabled(false);
}

void SwayAreaQuestion::readable()
{
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
        return finish(std::nullopt);
    m_in.append(buffer, n);
    QJsonDocument answer;
    for (;;) {
        switch (takeReply(m_in, m_outputs ? GetWorkspaces : GetOutputs, &answer)) {
        case Frame::Partial:
            return;
        case Frame::Broken:
            return finish(std::nullopt);
        case Frame::Whole:
            if (m_outputs)
                return finish(SwayIpc::areaAt(m_at, *m_outputs, answer.array()));
            m_outputs = answer.array();
            break;
        }
    }
}

void SwayAreaQuestion::finish(const std::optional<SwayIpc::Area> &area)
{
    cancel();
    emit answered(area);
}
