#pragma once

#include <QByteArray>
#include <QString>

// File names as the kernel has them are bytes, most of them UTF-8, yet any
// byte but '/' and NUL may stand in them (a stick written under a Latin-1
// locale: "caf\xe9"). These two carry such a name through a QString and back
// without losing a byte: valid UTF-8 reads as it is, and each byte that is
// not part of valid UTF-8 becomes the lone surrogate U+DC80 + (byte - 0x80),
// as Python's "surrogateescape" does; EncodeFileName turns those back into
// their bytes. Text shown to a person shows them as U+FFFD (VisibleText).
QString DecodeFileName(const QByteArray &bytes);
QByteArray EncodeFileName(const QString &name);

// True for a character DecodeFileName made of a byte that was not UTF-8.
inline bool IsEscapedByte(char16_t c)
{
    return c >= 0xdc80 && c <= 0xdcff;
}
