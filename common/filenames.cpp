#include "filenames.h"

#include <QByteArrayView>

namespace {

bool IsContinuation(uchar c)
{
    return (c & 0xc0) == 0x80;
}

// The length of the valid UTF-8 sequence at bytes[i], 0 where there is none
// (a stray byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
qsizetype SequenceLength(const QByteArray &bytes, qsizetype i)
{
    const auto at = [&](qsizetype k) { return uchar(bytes.at(k)); };
    const uchar lead = at(i);
    const qsizetype left = bytes.size() - i;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return left >= 2 && IsContinuation(at(i + 1)) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (left < 3 || !IsContinuation(at(i + 1)) || !IsContinuation(at(i + 2)))
            return 0;
        if ((lead == 0xe0 && at(i + 1) < 0xa0) || (lead == 0xed && at(i + 1) >= 0xa0))
            return 0;
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (left < 4 || !IsContinuation(at(i + 1)) || !IsContinuation(at(i + 2)) || !IsContinuation(at(i + 3)))
            return 0;
        if ((lead == 0xf0 && at(i + 1) < 0x90) || (lead == 0xf4 && at(i + 1) >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

} // namespace

QString DecodeFileName(const QByteArray &bytes)
{
    if (QByteArrayView(bytes).isValidUtf8())
        return QString::fromUtf8(bytes);
    QString name;
    name.reserve(bytes.size());
    qsizetype run = 0; // start of the valid stretch not yet taken
    for (qsizetype i = 0; i < bytes.size();) {
        const qsizetype length = SequenceLength(bytes, i);
        if (length > 0) {
            i += length;
            continue;
        }
        name += QString::fromUtf8(bytes.constData() + run, i - run);
        name += QChar(char16_t(0xdc00 + uchar(bytes.at(i))));
        run = ++i;
    }
    name += QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
    return name;
}

QByteArray EncodeFileName(const QString &name)
{
    // Valid UTF-8 never holds a surrogate, so a lone one in the low half
    // (never the second of a pair) can only be an escaped byte.
    QByteArray bytes;
    qsizetype run = 0;
    bool escaped = false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        if (!IsEscapedByte(c))
            continue;
        if (!escaped) {
            bytes.reserve(name.size() * 3);
            escaped = true;
        }
        bytes += QStringView(name).mid(run, i - run).toUtf8();
        bytes += char(c - 0xdc00);
        run = i + 1;
    }
    if (!escaped)
        return name.toUtf8();
    bytes += QStringView(name).mid(run).toUtf8();
    return bytes;
}
