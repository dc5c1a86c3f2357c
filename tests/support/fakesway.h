#pragma once

// A stand-in for sway's IPC socket, on a thread of its own so that it can be
// slow while the test's own thread goes on: it reads messages in sway's
// framing and answers each with the reply given for its type and payload,
// framed as sway frames it. A message with no reply given is never answered
// (the socket stays open); one whose reply is std::nullopt makes it hang up.
// Held, it answers nothing until release().
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class FakeSway
{
public:
    // A message: its type and payload.
    using Message = QPair<quint32, QByteArray>;
    using Replies = QHash<Message, std::optional<QByteArray>>;

    FakeSway(const QString &path, Replies replies, bool held = false)
        : m_path(path.toLocal8Bit()), m_replies(std::move(replies)), m_held(held)
    {
        sockaddr_un address{};
        if (size_t(m_path.size()) >= sizeof(address.sun_path) || ::pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_path.constData(), size_t(m_path.size()));
        m_listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listening < 0 || ::bind(m_listening, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listening, 8) != 0) {
            if (m_listening >= 0)
                ::close(m_listening);
            m_listening = -1;
            return;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~FakeSway()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        wake();
        if (m_thread.joinable())
            m_thread.join();
        if (m_listening >= 0) {
            ::close(m_listening);
            ::unlink(m_path.constData());
        }
        for (const int fd : m_wake) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    FakeSway(const FakeSway &) = delete;
    FakeSway &operator=(const FakeSway &) = delete;

    bool isListening() const { return m_listening >= 0; }
    // Lets a held fake answer.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        wake();
    }
    // The types of the messages read so far, in order.
    QList<quint32> asked() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }
    // How many connections the other side has closed.
    int hangUps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hangUps;
    }

private:
    static constexpr int HeaderSize = 14;

    void wake()
    {
        if (m_wake[1] >= 0)
            [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    }
    bool stopping()
    {
        char buffer[64];
        pollfd entry{m_wake[0], POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0)
            [[maybe_unused]] const ssize_t n = ::read(m_wake[0], buffer, sizeof(buffer));
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }
    void run()
    {
        for (;;) {
            {
                // (serve() may have taken the wake-up meant for this loop.)
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping)
                    return;
            }
            pollfd entries[2] = {{m_listening, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(entries, 2, -1);
            if (stopping())
                return;
            if (entries[0].revents & POLLIN) {
                const int connection = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    serve(connection);
                    ::close(connection);
                }
            }
        }
    }
    // Returns when the other side or the fake hangs up, or on stopping.
    void serve(int connection)
    {
        QByteArray received;
        QList<Message> waiting;
        for (;;) {
            while (!waiting.isEmpty()) {
                const auto reply = m_replies.constFind(waiting.constFirst());
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (reply == m_replies.cend() || m_held)
                        break;
                }
                if (!*reply)
                    return;
                QByteArray frame("i3-ipc");
                const quint32 header[2] = {quint32(reply->value().size()), waiting.constFirst().first};
                frame.append(reinterpret_cast<const char *>(header), sizeof(header));
                frame.append(reply->value());
                if (::send(connection, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
                    return;
                waiting.removeFirst();
            }
            pollfd entries[2] = {{connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(entries, 2, -1);
            if (stopping())
                return;
            if (!(entries[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_hangUps;
                return;
            }
            received.append(buffer, n);
            while (received.size() >= HeaderSize) {
                quint32 header[2];
                std::memcpy(header, received.constData() + 6, sizeof(header));
                if (received.size() < HeaderSize + qsizetype(header[0]))
                    break;
                waiting.append({header[1], received.mid(HeaderSize, qsizetype(header[0]))});
                received.remove(0, HeaderSize + qsizetype(header[0]));
                std::lock_guard<std::mutex> lock(m_mutex);
                m_asked.append(header[1]);
            }
        }
    }

    const QByteArray m_path;
    const Replies m_replies;
    int m_listening = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    bool m_held;
    bool m_stopping = false;
    QList<quint32> m_asked;
    int m_hangUps = 0;
};
