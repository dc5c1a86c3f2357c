#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The wire format between a later start and the running instance: one frame
// per connection, answered by one fixed acknowledgement.
//
//   byte 0      magic/version byte
//   bytes 1..4  payload length, big-endian, at most MaxPayload
//   bytes 5..   the message as UTF-8 (an empty message is a whole frame)
namespace SingleInstanceWire {

constexpr char Magic = char(0xA1);
constexpr int HeaderSize = 5;
constexpr quint32 MaxPayload = 1024 * 1024;

QByteArray acknowledgement();

// The frame for a message, or nothing when the message is too large to send.
std::optional<QByteArray> encode(const QString &message);

// Reads one frame incrementally and never buffers more than one whole frame.
class FrameReader
{
public:
    enum class State { NeedMore, Complete, Invalid };

    State feed(const QByteArray &data);
    State state() const { return m_state; }
    // Bytes the reader still wants before the frame is whole.
    qint64 bytesWanted() const;
    QString message() const { return m_message; }

private:
    State fail();

    QByteArray m_buffer;
    qint64 m_expected = -1;
    State m_state = State::NeedMore;
    QString m_message;
};

} // namespace SingleInstanceWire
