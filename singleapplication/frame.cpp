#include "frame_p.h"

#include <QStringDecoder>
#include <QtEndian>

namespace SingleInstanceWire {

QByteArray acknowledgement()
{
    return QByteArray(1, Magic) + QByteArrayLiteral("ACK");
}

std::optional<QByteArray> encode(const QString &message)
{
    const QByteArray payload = message.toUtf8();
    if (quint64(payload.size()) > MaxPayload)
        return std::nullopt;
    QByteArray frame(HeaderSize, Qt::Uninitialized);
    frame[0] = Magic;
    qToBigEndian<quint32>(quint32(payload.size()), frame.data() + 1);
    frame += payload;
    return frame;
}

FrameReader::State FrameReader::fail()
{
    m_buffer.clear();
    m_state = State::Invalid;
    return m_state;
}

qint64 FrameReader::bytesWanted() const
{
    if (m_state != State::NeedMore)
        return 0;
    if (m_expected < 0)
        return HeaderSize - m_buffer.size();
    return HeaderSize + m_expected - m_buffer.size();
}

FrameReader::State FrameReader::feed(const QByteArray &data)
{
    if (m_state != State::NeedMore)
        return data.isEmpty() ? m_state : fail(); // nothing may follow a frame
    m_buffer += data;
    if (!m_buffer.isEmpty() && m_buffer.at(0) != Magic)
        return fail();
    if (m_expected < 0 && m_buffer.size() >= HeaderSize) {
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + 1);
        if (length > MaxPayload)
            return fail();
        m_expected = length;
    }
    if (m_expected < 0)
        return m_state;
    if (m_buffer.size() > HeaderSize + m_expected)
        return fail();
    if (m_buffer.size() < HeaderSize + m_expected)
        return m_state;

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    m_message = decoder.decode(QByteArrayView(m_buffer).sliced(HeaderSize));
    if (decoder.hasError())
        return fail();
    m_buffer.clear();
    m_state = State::Complete;
    return m_state;
}

} // namespace SingleInstanceWire
