#include "frame_p.h"

#include <QtEndian>
#include <QtTest>

using namespace SingleInstanceWire;
using State = FrameReader::State;

Q_DECLARE_METATYPE(FrameReader::State)

namespace {

QByteArray header(quint32 length, char magic = Magic)
{
    QByteArray bytes(HeaderSize, Qt::Uninitialized);
    bytes[0] = magic;
    qToBigEndian<quint32>(length, bytes.data() + 1);
    return bytes;
}

QByteArray frame(const QByteArray &payload)
{
    return header(quint32(payload.size())) + payload;
}

} // namespace

class tst_Frame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void read_data();
    void read();
    void encode_data();
    void encode();
};

void tst_Frame::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("byteByByte");
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("message");

    const QByteArray text = QStringLiteral("gr\u00fc\u00dfe \u20ac \U0001F600").toUtf8();
    const QString decoded = QStringLiteral("gr\u00fc\u00dfe \u20ac \U0001F600");
    const QByteArray mib(int(MaxPayload), 'm');

    QTest::addRow("empty message is a whole frame") << header(0) << false << State::Complete << QString();
    QTest::addRow("empty message, byte by byte") << header(0) << true << State::Complete << QString();
    QTest::addRow("text in one piece") << frame(text) << false << State::Complete << decoded;
    QTest::addRow("text byte by byte") << frame(text) << true << State::Complete << decoded;
    QTest::addRow("NUL inside the text") << frame(QByteArray("a\0b", 3)) << false << State::Complete
                                         << QString::fromLatin1("a\0b", 3);
    QTest::addRow("exactly 1 MiB") << frame(mib) << false << State::Complete << QString::fromLatin1(mib);
    QTest::addRow("half a header") << header(4).left(3) << true << State::NeedMore << QString();
    QTest::addRow("header without its payload") << header(4) << false << State::NeedMore << QString();
    QTest::addRow("payload one byte short") << frame("abcd").chopped(1) << true << State::NeedMore << QString();
    QTest::addRow("wrong magic") << header(2, 'A') + "hi" << false << State::Invalid << QString();
    QTest::addRow("wrong magic, first byte alone") << QByteArray(1, '\x00') << true << State::Invalid << QString();
    QTest::addRow("4 GiB length") << header(0xFFFFFFFFu) << false << State::Invalid << QString();
    QTest::addRow("4 GiB length, byte by byte") << header(0xFFFFFFFFu) << true << State::Invalid << QString();
    QTest::addRow("length MaxPayload + 1") << header(MaxPayload + 1) << false << State::Invalid << QString();
    QTest::addRow("trailing byte in the same read") << frame("hi") + 'x' << false << State::Invalid << QString();
    QTest::addRow("trailing byte after the frame") << frame("hi") + 'x' << true << State::Invalid << QString();
    QTest::addRow("second frame after the first") << frame("a") + frame("b") << false << State::Invalid << QString();
    QTest::addRow("lone continuation byte") << frame("a\x80z") << false << State::Invalid << QString();
    QTest::addRow("truncated sequence at the end") << frame("ab\xC3") << false << State::Invalid << QString();
    QTest::addRow("overlong slash") << frame("\xC0\xAF") << false << State::Invalid << QString();
    QTest::addRow("encoded surrogate") << frame("\xED\xA0\x80") << false << State::Invalid << QString();
    QTest::addRow("beyond U+10FFFF") << frame("\xF4\x90\x80\x80") << false << State::Invalid << QString();
}

void tst_Frame::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, byteByByte);
    QFETCH(State, state);
    QFETCH(QString, message);

    FrameReader reader;
    QCOMPARE(reader.bytesWanted(), qint64(HeaderSize));
    if (byteByByte) {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            // The reader never asks for more than the frame still lacks.
            if (reader.state() == State::NeedMore)
                QVERIFY(reader.bytesWanted() >= 1);
            reader.feed(bytes.mid(i, 1));
        }
    } else {
        reader.feed(bytes);
    }

    QCOMPARE(reader.state(), state);
    if (state == State::Complete) {
        QCOMPARE(reader.message(), message);
        QCOMPARE(reader.bytesWanted(), qint64(0));
        // Anything after a whole frame spoils it.
        QCOMPARE(reader.feed("x"), State::Invalid);
    } else if (state == State::NeedMore) {
        const qint64 wanted = bytes.size() < HeaderSize
                ? HeaderSize - bytes.size()
                : HeaderSize + qFromBigEndian<quint32>(bytes.constData() + 1) - bytes.size();
        QCOMPARE(reader.bytesWanted(), wanted);
    } else {
        QCOMPARE(reader.bytesWanted(), qint64(0));
        QCOMPARE(reader.feed(frame("late")), State::Invalid);
    }
}

void tst_Frame::encode_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("payload");

    const int mib = int(MaxPayload);
    QTest::addRow("empty") << QString() << true << QByteArray();
    QTest::addRow("ascii") << QStringLiteral("-w 1") << true << QByteArray("-w 1");
    QTest::addRow("multibyte") << QStringLiteral("\u00e9\u20ac") << true << QByteArray("\xC3\xA9\xE2\x82\xAC");
    QTest::addRow("exactly 1 MiB") << QString(mib, u'x') << true << QByteArray(mib, 'x');
    QTest::addRow("1 MiB + 1") << QString(mib + 1, u'x') << false << QByteArray();
    QTest::addRow("1 MiB of two-byte characters") << QString(mib / 2, u'\u00e9') << true
                                                  << QByteArray("\xC3\xA9").repeated(mib / 2);
    // The limit is on the UTF-8 bytes, not on the characters.
    QTest::addRow("one two-byte character over") << QString(mib / 2 + 1, u'\u00e9') << false << QByteArray();
}

void tst_Frame::encode()
{
    QFETCH(QString, message);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, payload);

    const std::optional<QByteArray> encoded = SingleInstanceWire::encode(message);
    QCOMPARE(encoded.has_value(), accepted);
    if (!accepted)
        return;
    QCOMPARE(*encoded, frame(payload));

    FrameReader reader;
    QCOMPARE(reader.feed(*encoded), State::Complete);
    QCOMPARE(reader.message(), message);
    QCOMPARE(acknowledgement(), QByteArray("\xA1" "ACK"));
}

QTEST_GUILESS_MAIN(tst_Frame)
#include "tst_frame.moc"
